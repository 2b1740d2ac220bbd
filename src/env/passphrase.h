#pragma once
// Pass phrase entry: asks at the console (without echo unless SHOWPASS is on, twice when
// a new pass phrase is being set) and turns the pass phrase into the 16-byte IDEA key,
// the MD5 digest of its characters. The text itself never leaves this unit.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qex {

inline constexpr int MAX_PASS_PHRASE = 253;

// How ask_pass_phrase asks.
inline constexpr int PASS_ECHO = 0;     // once, echoed
inline constexpr int PASS_ONCE = 1;     // once, not echoed
inline constexpr int PASS_CONFIRM = 2;  // twice, not echoed; both entries must agree

// out := MD5 of the length bytes of text (no terminator, no line end).
void hash_pass_phrase(const char* text, std::size_t length, std::span<std::uint8_t, 16> out);

// Asks for a pass phrase; with SHOWPASS on the mode is PASS_ECHO whatever was asked.
// 1 when a non-empty one was entered (out holds its hash); 0 for an empty line (out is
// not written). Both input buffers are cleared before it returns.
[[nodiscard]] int ask_pass_phrase(std::span<std::uint8_t, 16> out, int mode);

}  // namespace qex
