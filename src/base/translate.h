#pragma once
// Message translation: every user-visible message passes through translate().

#include <cstdio>

namespace qex {

// The text to show for the given message text (the text itself until a translation
// file is in use).
[[nodiscard]] const char* translate(const char* text);

// printf of the translated format to the message stream.
void msgf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf of the translated format to the given stream.
void tprintf(std::FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qex
