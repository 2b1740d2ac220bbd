/*
 * Matches a file's first bytes against known marks and turns the resulting index into a name and
 * extension. Indexes 0 to 9 are positions in the prefix table; 10 and 11 are literals repeated in
 * both functions and must stay in step.
 */
#include "compress/formats.h"

#include <array>
#include <cstring>

namespace qex {

namespace {

struct signature_entry {
  compressed_format format;
  const char* bytes;
  std::size_t length;
};

// Tried in this order; the two archive kinds whose mark sits at byte 2 come last.
constexpr std::array<signature_entry, 10> PREFIX_SIGNATURES{{
    {{"PKZIP", ".zip"}, "PK\x03\x04", 4},
    {{"Zoo", ".zoo"}, "ZOO ", 4},
    {{"GIF", ".gif"}, "GIF8", 4},
    {{"Arj", ".arj"}, "\xea\x60", 2},
    {{"RAR", ".rar"}, "Rar!", 4},
    {{"Hpack", ".hpk"}, "HPAK", 4},
    {{"gzip", ".gz"}, "\x1f\x8b", 2},
    {{"compressed", ".Z"}, "\x1f\x9d", 2},
    {{"PAK", ".pak"}, "\x1a\x0b", 2},
    {{"Hyper", ".hyp"},
     "\x1a"
     "HP%",
     4},
}};
constexpr compressed_format LHA{"Lha", ".lha"};
constexpr compressed_format LHARC{"Lharc", ".lzh"};

}  // namespace

const compressed_format& compressed_format_at(int index) {
  if (index == 10) {
    return LHA;
  }
  if (index == 11) {
    return LHARC;
  }
  // at() throws std::out_of_range for other indexes, including -1, which the cast makes huge.
  return PREFIX_SIGNATURES.at(static_cast<std::size_t>(index)).format;
}

int compressed_signature(const std::uint8_t head[COMPRESSED_HEAD_SIZE]) {
  for (std::size_t i = 0; i < PREFIX_SIGNATURES.size(); ++i) {
    const auto& e = PREFIX_SIGNATURES[i];
    if (std::memcmp(head, e.bytes, e.length) == 0) {
      return static_cast<int>(i);
    }
  }
  if (std::memcmp(head + 2, "-lh5-", 5) == 0) {
    return 10;
  }
  // Must follow the exact test, since "-lh5-" fits this pattern too. Byte 5 is not checked:
  // "-lh1-" and "-lz4-" both give 11.
  if (head[2] == '-' && head[3] == 'l' && (head[4] == 'z' || head[4] == 'h') && head[6] == '-') {
    return 11;
  }
  return -1;
}

}  // namespace qex
