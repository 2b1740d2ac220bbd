#pragma once
// Public-key decryption: finds the user's secret key among the session key packets of
// a message and deciphers the data packet that follows them.

namespace qex {

// Deciphers infile into outfile. 1 when outfile holds the inner packets; -1 after a
// message; -2 (wrong key check) or -3 (damaged data) from the data decryption.
[[nodiscard]] int decryptfile(const char* infile, const char* outfile);

}  // namespace qex
