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

// msgf with the system's reason for err (strerror) after the text, before the text's
// closing line end when it has one: "\n\aCan't open file 'x'\n" becomes
// "\n\aCan't open file 'x': No such file or directory\n"; a text that ends in a full stop
// gets the reason as a sentence of its own ("... 'x'. No such file or directory.").
void msgf_errno(int err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same for an untranslated message to the given stream.
void printf_errno(std::FILE* stream, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// printf of the translated format to the given stream.
void tprintf(std::FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qex
