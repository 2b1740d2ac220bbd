#pragma once
// Settings from the configuration file and from "+KEYWORD=value" arguments: one grammar,
// one keyword table, values stored in `settings`. Messages go to standard error.

#include <cstddef>
#include <string>

namespace qex {

// Number of keywords accepted in a configuration file; the command line accepts all
// CONFIG_ALL_KEYWORDS (the last three are command-line only: BATCHMODE, FORCE, MAKERANDOM).
inline constexpr int CONFIG_FILE_KEYWORDS = 28;
inline constexpr int CONFIG_ALL_KEYWORDS = 31;

// Reads the configuration file. 0 when it was read without errors, or when it cannot be
// opened (after "Cannot open configuration file <name>"); -1 when errors were found (each
// reported with its line; reading stops after the third).
[[nodiscard]] int read_config_file(const std::string& name);

// Applies one setting given on the command line (the text after the plus sign). A
// boolean keyword alone turns the setting on. 0, or -1 after the message.
[[nodiscard]] int apply_setting_text(const char* text);

// Finds the entry that text[0..length) names: an entry equal to it (ignoring case), else
// the one entry it is a prefix of. Returns the index, or -1 after "unknown keyword" or
// "is ambiguous".
[[nodiscard]] int match_keyword(const char* text, std::size_t length, const char* const* table,
                                int entries);

}  // namespace qex
