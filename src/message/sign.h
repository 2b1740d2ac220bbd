#pragma once
// Signing: digests a file, unlocks the user's secret key and writes a signature packet
// with the data in a literal packet, with the input message as it stands (nesting), or
// alone (a separate signature, also used for clear-signing).

namespace qex {

// Signature classes of message signatures.
inline constexpr unsigned char SIG_CLASS_BINARY = 0x00;
inline constexpr unsigned char SIG_CLASS_TEXT = 0x01;

// Signs infile into outfile with the secret key selected by user_id (null or empty: the
// first key of the secret ring). mode is 'b' or 't' (infile then already holds canonical
// text); literal_name may be null. 0, or -1 after a message; outfile is created only
// once the signature exists.
[[nodiscard]] int signfile(bool nest, bool detached, const char* user_id, const char* infile,
                           const char* outfile, char mode, const char* literal_name);

}  // namespace qex
