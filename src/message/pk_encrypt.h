#pragma once
// Public-key encryption: one RSA-enciphered session key packet per recipient, then the
// data under that session key in a conventionally encrypted packet.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "keys/keyring.h"
#include "message/stage_files.h"

namespace qex {

// Encrypts the whole of in into out (at its position) for the recipients (user IDs; an
// empty entry ends the list). Recipients that cannot be used are reported and left out.
// 0; -1 when the list is empty (no message), when no recipient was accepted, or on a
// file error; or a compression failure code (message/compressed.h).
[[nodiscard]] int encryptfile(const std::vector<std::string>& recipients, std::FILE* in,
                              std::FILE* out, bool attempt_compression);
// encryptfile from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int encryptfile(const std::vector<std::string>& recipients, const std::string& infile,
                              const std::string& outfile, bool attempt_compression);
[[nodiscard]] int encryptfile(const std::vector<std::string>& recipients, const stage_streams& s,
                              bool attempt_compression);

// Finds the public key for user_id, checks it and writes its session key packet to out.
// used_keys holds the key IDs that already received a packet in this message: a key
// found there is skipped, a new one is added. Returns the new number of accepted
// recipients: accepted + 1, or accepted when skipped.
[[nodiscard]] int encrypt_to_recipient(std::FILE* out, const std::string& user_id,
                                       const std::uint8_t* block, std::size_t block_len,
                                       int accepted, std::vector<key_id>& used_keys);

// Fills an empty buffer with the user ID of the first key of the secret ring; a failed
// search leaves it empty.
void self_recipient_id(std::string& buffer);

}  // namespace qex
