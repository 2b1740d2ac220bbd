#pragma once
// Public-key decryption: finds the user's secret key among the session key packets of
// a message and deciphers the data packet that follows them.

#include <cstdio>
#include <string>

namespace qex {

// Deciphers the message at in's position into out; in_name names the input in
// messages. 1 when out holds the inner packets; -1 after a message; -2 (wrong key check)
// or -3 (damaged data) from the data decryption.
[[nodiscard]] int decryptfile(std::FILE* in, std::FILE* out, const char* in_name);
// decryptfile from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int decryptfile(const std::string& infile, const std::string& outfile);

}  // namespace qex
