#pragma once
// Message translation: every user-visible message passes through translate().

#include <cstdio>

namespace qex {

// The lookup behind translate(): given the English text, the text to show (which must
// stay valid for the rest of the run), or the argument itself.
using translator_fn = const char* (*)(const char* text);

// Installs the lookup, once the configuration that names the language is read; null
// goes back to English.
void set_translator(translator_fn lookup) noexcept;

// The text to show for the given English message text: its translation when a
// translator is installed and knows one, else the text itself. The result stays valid
// for the rest of the run.
[[nodiscard]] const char* translate(const char* text);

// printf of the translated format to the message stream.
void msgf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// printf of the translated format to the given stream.
void tprintf(std::FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qex
