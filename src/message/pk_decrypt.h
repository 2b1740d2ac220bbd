#pragma once
// Public-key decryption: finds the user's secret key among the session key packets of
// a message and deciphers the data packet that follows them.

#include <cstdio>
#include <string>

#include "message/stage_files.h"

namespace qex {

// Deciphers the message at in's position into out; in_name names the input in
// messages. 1 when out holds the inner packets; -1 after a message; -2 (wrong key check)
// or -3 (damaged data) from the data decryption. A session key block that does not open
// is not told apart from a good block whose key fails the data's check: both give -2
// after the same work and the same "RSA-decrypted block is corrupted" message.
[[nodiscard]] int decryptfile(std::FILE* in, std::FILE* out, const char* in_name);
// decryptfile from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int decryptfile(const std::string& infile, const std::string& outfile);
[[nodiscard]] int decryptfile(const stage_streams& s);

}  // namespace qex
