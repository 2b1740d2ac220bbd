#pragma once
// Conventionally encrypted data packets (type 9): IDEA in CFB mode behind a random
// prefix, keyed by a pass phrase hash (conventional encryption) or by a session key
// (public-key encryption writes its data packet through compress_and_encrypt).

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "message/stage_files.h"

namespace qex {

// Encrypts the whole of in into out (at its position) under a pass phrase: the first -z
// / QEXPASSFD entry (used up), else one typed twice on the console. With
// attempt_compression the data is first wrapped in a compressed data packet. 0, -1 after
// a message, or a compression failure code (message/compressed.h).
[[nodiscard]] int idea_encryptfile(std::FILE* in, std::FILE* out, bool attempt_compression);
// idea_encryptfile from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int idea_encryptfile(const std::string& infile, const std::string& outfile,
                                   bool attempt_compression);
[[nodiscard]] int idea_encryptfile(const stage_streams& s, bool attempt_compression);

// Writes one type 9 packet (tag 0xa6, 4-byte length) of the whole input onto out at its
// position, under key_block (16-byte IDEA key, then the 8 random prefix bytes); with
// attempt_compression the enciphered data is a compressed data packet of the input, else
// the input as it stands. 0, -1 when the compressed copy could not be written, or a
// compression failure code.
[[nodiscard]] int compress_and_encrypt(std::span<const std::uint8_t, 24> key_block, std::FILE* in,
                                       std::FILE* out, bool attempt_compression);

// idea_decryptfile results besides 1 (success: the output holds further packets).
inline constexpr int IDEA_FORMAT_ERROR = -1;  // open, format or write failure; no key given
inline constexpr int IDEA_WRONG_KEY = -2;     // no pass phrase opened the file
inline constexpr int IDEA_DAMAGED = -3;       // body below 10 bytes or cut short

// Decrypts the type 9 packet at the start of in into out from its start, trying the -z
// / QEXPASSFD entries in order (the one that opens the file is used up), then at most two
// console attempts. 1, or IDEA_FORMAT_ERROR, IDEA_WRONG_KEY, IDEA_DAMAGED; after a
// failure out may hold part of the plaintext.
[[nodiscard]] int idea_decryptfile(std::FILE* in, std::FILE* out);
// idea_decryptfile from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int idea_decryptfile(const std::string& infile, const std::string& outfile);
[[nodiscard]] int idea_decryptfile(const stage_streams& s);

}  // namespace qex
