#pragma once
// Translated messages from the home directory's "language.txt", found through the index
// "language.idx" beside it. The messages of this unit go to standard error, untranslated.
//
// language.txt (read in binary; CR characters are ignored):
//   # a comment, where an item may start, up to the end of the line
//   "English text, as the program holds it"
//   de: "its translation"
//   fr:	"une autre"
//   No translation
//   <an empty line ends the entry>
// A quoted text may span lines (the line ends belong to the text) and knows the escapes
// \a \e \n \r \t \\ \" \# and octal digits (as many as follow, one byte); a backslash at a
// line end joins the lines. A language identifier is a letter or digit, then letters,
// digits, spaces and tabs, at most 14 characters. Texts are cut at 2047 characters. A
// damaged entry is reported with its line and skipped up to the next empty line.
//
// language.idx (little-endian): the length of language.txt when it was made (4 bytes),
// the language (16 bytes, zero-filled), the count N (4 bytes), then N pairs of the
// message CRC and the position in language.txt of the line of the translation (4 bytes
// each). It is rebuilt when it does not fit the text file or the language.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace qex {

inline constexpr std::size_t QUOTED_TEXT_MAX = 2047;     // characters kept of a quoted text
inline constexpr std::size_t LANGUAGE_ID_MAX = 14;       // characters of a language identifier
inline constexpr std::size_t INDEX_LANGUAGE_FIELD = 16;  // bytes of the index's language
inline constexpr std::size_t INDEX_HEADER_SIZE = 24;

// The translator installed at start-up (set_translator): the translation of the English
// text into the LANGUAGE setting, in the local character set, or the text itself when
// LANGUAGE is "en", the files are missing or unusable, the message has no translation,
// or the translation's printf conversions differ from the English text's (in kind and
// order). A result stays valid for the rest of the run. A change of LANGUAGE (a
// command-line setting) is followed at the next call. Never throws: without memory the
// English text is shown.
[[nodiscard]] const char* translate_message(const char* text) noexcept;

// The CRC-24 of the text (armor checksum table, initial value 0), its 24-bit key.
[[nodiscard]] std::uint32_t message_crc(std::string_view text);

// One item of language.txt: a quoted text and the language identifier before it.
struct quoted_text {
  std::string text;
  std::string language;
  bool end_of_entry = false;  // an empty line came first (only with end_at_empty_line)
};

// Reads the next quoted text from the stream, skipping comments and damaged items (each
// reported). With end_at_empty_line an empty line ends the entry. Nothing at the end of
// the file. line_number counts line ends when not null (for the messages; 0 otherwise).
[[nodiscard]] std::optional<quoted_text> read_quoted_text(std::FILE* in, bool end_at_empty_line,
                                                          int* line_number = nullptr);

// Forgets the loaded translations (the files are looked at again on the next call);
// earlier results stay valid.
void reset_translations();
// Forgets the loaded translations and every result handed out so far (those are no
// longer valid). For tests, which start many runs in one process.
void translations_reset();

}  // namespace qex
