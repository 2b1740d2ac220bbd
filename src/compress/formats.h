#pragma once
// The table of file signatures by which data that is already compressed is recognised:
// such data is not compressed again, and a decrypted file of one of these kinds is
// offered the matching extension.

#include <cstddef>
#include <cstdint>

namespace qex {

// One entry of the compressed-file signature table.
struct compressed_format {
  const char* name;       // e.g. "PKZIP"
  const char* extension;  // e.g. ".zip"
};

inline constexpr int COMPRESSED_FORMAT_COUNT = 12;
// Bytes of a file's start that compressed_signature looks at.
inline constexpr std::size_t COMPRESSED_HEAD_SIZE = 8;

// The table entry of an index returned by compressed_signature (0..11).
const compressed_format& compressed_format_at(int index);

// The index (0..11) of the first table entry the 8 bytes match, or -1.
[[nodiscard]] int compressed_signature(const std::uint8_t head[COMPRESSED_HEAD_SIZE]);

}  // namespace qex
