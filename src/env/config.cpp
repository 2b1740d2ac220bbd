/*
 * Turns lines of KEYWORD = value text into stored settings, whether they come from a configuration
 * file or from one command-line argument. read_config_file cuts the file into cleaned lines and
 * apply_setting_text passes its argument on as it is; both hand over to parse_setting, which looks
 * the keyword up in KEYWORDS and lets read_assignment convert the value by the keyword's type. The
 * result goes through store, which applies the limits and calls the entry's own store function.
 * Both entry points first reset the shared src, which supplies the name and line for messages and
 * counts the errors that decide the return value.
 */
#include "env/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/paths.h"
#include "env/tempfiles.h"

namespace qex {

namespace {

enum class value_type { boolean, number, string };

// A value read for a keyword, before it is stored.
struct parsed_value {
  // Just the member that matches the keyword's type is filled in; the others keep these defaults,
  // and the store functions read only their own member.
  bool flag = false;
  long number = 0;
  std::string text{};
};

// parse_number refuses numbers outside this same range, so clamping to these default limits
// changes nothing; it matters for keywords with narrower ones.
constexpr long NUMBER_MIN = -32768;  // numbers are 16-bit
constexpr long NUMBER_MAX = 32767;
// Blanks at the end of a line count towards this limit, because they are removed only after the
// line has been collected; text after a # does not.
constexpr std::size_t MAX_LINE = 101;     // characters kept of a configuration line
constexpr std::size_t MAX_KEYWORD = 100;  // characters of a keyword looked at
constexpr std::size_t MAX_VALUE = 100;    // characters of a string value
constexpr int MAX_ERRORS = 3;

// One keyword: its type, the limits of its value (a number is clamped to [low, high], a
// string keeps at most max_length characters) and the setting it writes.
struct keyword_entry {
  const char* name;
  value_type type;
  void (*store)(const parsed_value&);
  // The limits that do not apply to the entry's type are set to 0 by the helper functions below
  // and are not looked at by store.
  long low;
  long high;
  std::size_t max_length;
};

using store_fn = void (*)(const parsed_value&);

constexpr keyword_entry boolean_keyword(const char* name, store_fn store) {
  return {name, value_type::boolean, store, 0, 0, 0};
}

constexpr keyword_entry number_keyword(const char* name, store_fn store, long low = NUMBER_MIN,
                                       long high = NUMBER_MAX) {
  return {name, value_type::number, store, low, high, 0};
}

constexpr keyword_entry string_keyword(const char* name, store_fn store,
                                       std::size_t max_length = MAX_VALUE) {
  return {name, value_type::string, store, 0, 0, max_length};
}

// The setting is a template argument, so each instantiation is an ordinary function whose address
// fits in the constexpr table.
template <bool settings_state::*field>
void store_flag(const parsed_value& v) {
  mutable_settings().*field = v.flag;
}

template <int settings_state::*field>
void store_number(const parsed_value& v) {
  // The cast loses nothing, since the value has already been held within the 16-bit limits.
  mutable_settings().*field = static_cast<int>(v.number);
}

template <std::string settings_state::*field>
void store_text(const parsed_value& v) {
  mutable_settings().*field = v.text;
}

// The first MYNAME also fills an empty MYETSID. A MYETSID given later replaces that value, while a
// later MYNAME leaves it alone because it is no longer empty.
void store_myname(const parsed_value& v) {
  mutable_settings().myname = v.text;
  if (settings.myetsid.empty()) {
    mutable_settings().myetsid = v.text;
  }
}

void store_textmode(const parsed_value& v) {
  mutable_settings().textmode = v.flag ? 't' : 'b';
}

// The setting keeps the text as written; set_temp_dir holds its own copy and adds a closing slash
// where one is needed.
void store_tmp(const parsed_value& v) {
  mutable_settings().tmp = v.text;
  set_temp_dir(v.text);
}

// The value is given in hours: -5 is stored as -18000 seconds.
void store_tzfix(const parsed_value& v) {
  mutable_settings().tzfix_seconds = v.number * 3600;
}

// One number drives three settings, and all are rewritten so that a later VERBOSE fully replaces
// an earlier one: 0 is quiet, 1 is neither quiet nor verbose, 2 and above is verbose.
void store_verbose(const parsed_value& v) {
  mutable_settings().verbose = static_cast<int>(v.number);
  mutable_settings().quiet_mode = v.number == 0;
  mutable_settings().verbose_mode = v.number >= 2;
}

// ON changes nothing; OFF stays for the rest of the run.
void store_legal_kludge(const parsed_value& v) {
  if (!v.flag) {
    mutable_settings().legal_kludge = false;
    mutable_settings().packet_version_byte = 2;
  }
}

using S = settings_state;

// In this order: the configuration file accepts the first CONFIG_FILE_KEYWORDS, the
// command line all of them.
constexpr keyword_entry KEYWORDS[] = {
    boolean_keyword("ARMOR", store_flag<&S::armor>),
    boolean_keyword("COMPRESS", store_flag<&S::compress>),
    boolean_keyword("SHOWPASS", store_flag<&S::showpass>),
    boolean_keyword("KEEPBINARY", store_flag<&S::keepbinary>),
    string_keyword("LANGUAGE", store_text<&S::language>, 15),
    string_keyword("MYNAME", store_myname),
    boolean_keyword("TEXTMODE", store_textmode),
    string_keyword("TMP", store_tmp),
    number_keyword("TZFIX", store_tzfix),
    number_keyword("VERBOSE", store_verbose),
    string_keyword("BAKRING", store_text<&S::bakring>),
    number_keyword("ARMORLINES", store_number<&S::armorlines>),
    number_keyword("COMPLETES_NEEDED", store_number<&S::completes_needed>, 1, 4),
    number_keyword("MARGINALS_NEEDED", store_number<&S::marginals_needed>, 1),
    string_keyword("PAGER", store_text<&S::pager>),
    number_keyword("CERT_DEPTH", store_number<&S::cert_depth>, 0, 8),
    string_keyword("CHARSET", store_text<&S::charset>, 16),
    boolean_keyword("CLEARSIG", store_flag<&S::clearsig>),
    boolean_keyword("ENCRYPTTOSELF", store_flag<&S::encrypttoself>),
    boolean_keyword("INTERACTIVE", store_flag<&S::interactive>),
    string_keyword("PUBRING", store_text<&S::pubring>),
    string_keyword("SECRING", store_text<&S::secring>),
    string_keyword("RANDSEED", store_text<&S::randseed>),
    string_keyword("COMMENT", store_text<&S::comment>),
    boolean_keyword("AUTOSIGN", store_flag<&S::autosign>),
    boolean_keyword("LEGAL_KLUDGE", store_legal_kludge),
    string_keyword("MYETSID", store_text<&S::myetsid>),
    boolean_keyword("UNKNOWN_CERTS", store_flag<&S::unknown_certs>),
    boolean_keyword("BATCHMODE", store_flag<&S::batchmode>),
    boolean_keyword("FORCE", store_flag<&S::force>),
    number_keyword("MAKERANDOM", store_number<&S::makerandom>),
};
// A new keyword must raise this count, and one meant for the file must also stand before the
// command-line-only entries and raise CONFIG_FILE_KEYWORDS. Names must be in upper case, as
// find_entry converts only the text it looks up. A new name can also make an abbreviation
// ambiguous that used to work.
static_assert(std::size(KEYWORDS) == CONFIG_ALL_KEYWORDS);
static_assert(CONFIG_FILE_KEYWORDS <= CONFIG_ALL_KEYWORDS);

// The order matters: read_assignment takes index 1 as true. "OF" is enough for OFF, but "O" fits
// both words and is refused.
const char* const boolean_words[2] = {"OFF", "ON"};

// Where the text being parsed came from: a file (line numbers from 1) or the command
// line (line 0), which selects the form of some messages.
struct parse_source {
  std::string name = "qex";
  int line = 0;
  int errors = 0;
  bool command_line() const { return line == 0; }
};

// Shared by all the parsing functions. match_keyword does not reset it, so a call from elsewhere
// reports under the name of whatever source was parsed last.
parse_source src;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The entry text[0..length) names among the first entries of a table whose i-th name is
// name_of(i), by the rules of match_keyword.
template <class NameOf>
int find_entry(const char* text, std::size_t length, int entries, NameOf name_of) {
  const std::string shown(text, length);
  std::string upper = shown;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  int found = -1;
  int count = 0;
  for (int i = 0; i < entries; ++i) {
    const char* name = name_of(i);
    // Compares only the given length, so any entry that begins with the text matches. Empty text
    // matches every entry and is therefore reported as ambiguous when the table has several.
    if (std::strncmp(name, upper.c_str(), length) == 0) {
      // A full match wins at once over longer names: "ARMOR" is found although ARMORLINES also
      // begins with it, while "ARMO" is ambiguous.
      if (std::strlen(name) == length) {
        return i;
      }
      found = i;
      ++count;
    }
  }
  if (count == 1) {
    return found;
  }
  if (count == 0) {
    std::fprintf(stderr, "%s: unknown keyword: \"%s\"\n", src.name.c_str(), shown.c_str());
  } else {
    std::fprintf(stderr, "%s: \"%s\" is ambiguous\n", src.name.c_str(), shown.c_str());
  }
  return -1;
}

// Stores a value in the keyword's setting, within the keyword's limits.
void store(const keyword_entry& k, parsed_value v) {
  if (k.type == value_type::number) {
    // Values outside the limits are adjusted without a message: COMPLETES_NEEDED = 9 is stored as
    // 4.
    v.number = std::clamp(v.number, k.low, k.high);
  } else if (k.type == value_type::string && v.text.size() > k.max_length) {
    v.text.resize(k.max_length);
  }
  k.store(v);
}

// The whole token as a 16-bit signed number (decimal, 0x hexadecimal, leading-0 octal,
// optional sign).
bool parse_number(const std::string& token, long& value) {
  if (token.empty()) {
    return false;
  }
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(token.c_str(), &end, 0);
  // The end pointer must reach the end of the token, so "12x" is refused. Base 0 lets the prefix
  // choose the base: "010" is 8 and "0x10" is 16.
  if (errno != 0 || end == token.c_str() || *end != '\0' || blank(token[0]) || v < -32768 ||
      v > 32767) {
    return false;
  }
  value = v;
  return true;
}

// Reads "= value" for keyword k from text at position at, and stores the value unless it
// is bad (the bad value is reported and counted).
void read_assignment(const keyword_entry& k, const std::string& keyword_text,
                     const std::string& text, std::size_t at) {
  while (at < text.size() && blank(text[at])) {
    ++at;
  }
  if (at >= text.size() || text[at] != '=') {
    if (src.command_line()) {
      std::fprintf(stderr, "%s: expected '=' after \"%s\"\n", src.name.c_str(),
                   keyword_text.c_str());
    } else {
      std::fprintf(stderr, "%s: expected '=' in line %d\n", src.name.c_str(), src.line);
    }
    ++src.errors;
    return;
  }
  ++at;
  while (at < text.size() && blank(text[at])) {
    ++at;
  }
  // The token stops at the first blank, and for booleans and numbers whatever follows it is
  // ignored. Strings start again from the same position, since they may contain blanks.
  std::size_t token_end = at;
  while (token_end < text.size() && !blank(text[token_end])) {
    ++token_end;
  }
  const std::string token = text.substr(at, token_end - at);

  switch (k.type) {
    case value_type::boolean: {
      // match_keyword has already printed the message when it fails, so only the count is raised
      // here.
      const int b = match_keyword(token.c_str(), token.size(), boolean_words, 2);
      if (b < 0) {
        ++src.errors;
        return;
      }
      store(k, {.flag = b == 1});
      return;
    }
    case value_type::number: {
      long v = 0;
      if (!parse_number(token, v)) {
        if (src.command_line()) {
          std::fprintf(stderr, "%s: numeric argument required for \"%s\"\n", src.name.c_str(),
                       keyword_text.c_str());
        } else {
          std::fprintf(stderr, "%s: numeric argument expected in line %d\n", src.name.c_str(),
                       src.line);
        }
        ++src.errors;
        return;
      }
      store(k, {.number = v});
      return;
    }
    case value_type::string: {
      std::string value;
      if (at < text.size() && text[at] == '"') {
        const std::size_t close = text.find('"', at + 1);
        if (close == std::string::npos) {
          const std::string read = text.substr(at + 1, MAX_VALUE);
          if (src.command_line()) {
            std::fprintf(stderr, "unterminated string: '\"%s'\n", read.c_str());
          } else {
            std::fprintf(stderr, "%s: unterminated string in line %d\n", src.name.c_str(),
                         src.line);
          }
          ++src.errors;
          return;
        }
        // The value runs to the next quote mark, with no escape character, and text after the
        // closing quote is ignored. Blanks inside the quotes are kept, unlike trailing blanks of
        // an unquoted value.
        value = text.substr(at + 1, close - at - 1);
      } else {
        std::size_t end = at;
        // Inner blanks stay in the value: from "a b  # note" the result is "a b". The # test
        // serves command-line text, because lines from a file arrive with their comments already
        // cut off.
        while (end < text.size() && text[end] != '"' && text[end] != '#') {
          ++end;
        }
        value = text.substr(at, end - at);
        while (!value.empty() && blank(value.back())) {
          value.pop_back();
        }
      }
      store(k, {.text = std::move(value)});
      return;
    }
  }
}

// One setting line (already stripped of leading blanks, comments and the line end),
// matched against the first `entries` keywords.
void parse_setting(const std::string& text, int entries) {
  std::size_t end = 0;
  while (end < text.size() && !blank(text[end]) && text[end] != '=') {
    ++end;
  }
  // Only the lookup text is cut short; end still marks where the whole word stops, so the search
  // for '=' continues from the right place.
  const std::size_t length = end < MAX_KEYWORD ? end : MAX_KEYWORD;
  const std::string keyword_text = text.substr(0, length);
  // The entry limit also affects abbreviations: "MA" means MARGINALS_NEEDED in the file, but on
  // the command line MAKERANDOM matches as well and makes it ambiguous.
  const int i =
      find_entry(keyword_text.c_str(), length, entries, [](int n) { return KEYWORDS[n].name; });
  if (i < 0) {
    ++src.errors;
    return;
  }
  const keyword_entry& k = KEYWORDS[i];
  // Only a bare keyword with nothing at all after it takes this path; in a file, a boolean must
  // have its "= value".
  if (src.command_line() && k.type == value_type::boolean && end == text.size()) {
    store(k, {.flag = true});
    return;
  }
  read_assignment(k, keyword_text, text, end);
}

}  // namespace

int match_keyword(const char* text, std::size_t length, const char* const* table, int entries) {
  return find_entry(text, length, entries, [table](int n) { return table[n]; });
}

int apply_setting_text(const char* text) {
  src = parse_source{};
  parse_setting(text, CONFIG_ALL_KEYWORDS);
  return src.errors > 0 ? -1 : 0;
}

// Settings are stored as their lines are read, so those accepted before or between bad lines stay
// in force even when the result is -1.
int read_config_file(const std::string& name) {
  src = parse_source{};
  src.name = path_tail(name);
  // A nonzero line must be set before parsing starts, as it selects the file form of the messages.
  src.line = 1;
  file_ptr f(std::fopen(name.c_str(), "r"));
  if (!f) {
    printf_errno(stderr, errno, "Cannot open configuration file %s\n", name.c_str());
    return 0;
  }
  bool end_of_file = false;
  while (!end_of_file && src.errors < MAX_ERRORS) {
    int c;
    // Leading blanks.
    while ((c = std::fgetc(f.get())) == ' ' || c == '\t') {
    }
    std::string line;
    bool too_long = false;
    bool comment = false;
    std::size_t bad_at = std::string::npos;
    // Byte 26 ends the file just as EOF does. A last line without a line end is still handled
    // below, because end_of_file is tested only at the top of the outer loop.
    while (c != EOF && c != '\n' && c != '\r' && c != 26) {
      // A # in first position is stored instead, so that the test on line[0] below can recognise a
      // line that is wholly a comment.
      if (c == '#' && !line.empty()) {
        comment = true;  // the rest of the physical line is skipped
      }
      if (!comment) {
        if (line.size() >= MAX_LINE) {
          too_long = true;
        } else {
          if (bad_at == std::string::npos && !(c == '\t' || (c >= 32 && c <= 126))) {
            // Only the first bad character is remembered; its index in the line is also the column
            // of the caret printed below.
            bad_at = line.size();
          }
          line.push_back(static_cast<char>(c));
        }
      }
      c = std::fgetc(f.get());
    }
    if (c == '\r') {
      // A CR LF pair is one line end, as text mode reads it.
      const int next = std::fgetc(f.get());
      // A CR alone ends a line too, so the byte after it belongs to the next line and is put back.
      if (next != '\n' && next != EOF) {
        std::ungetc(next, f.get());
      }
    }
    if (c == EOF || c == 26) {
      end_of_file = true;
    }
    while (!line.empty() && blank(line.back())) {
      line.pop_back();
    }
    // Comment lines are dropped before the checks, so neither their length nor their characters
    // can cause an error.
    if (!line.empty() && line[0] != '#') {
      if (bad_at != std::string::npos) {
        std::fprintf(stderr, "> %s\n  ", line.c_str());
        // The two blanks printed before this match the "> " above, so a bad character at index 5
        // gets five more blanks and the caret stands right under it.
        std::fprintf(stderr, "%*s^\n", static_cast<int>(bad_at), "");
        std::fprintf(stderr, "%s: bad character in command on line %d\n", src.name.c_str(),
                     src.line);
        ++src.errors;
      } else if (too_long) {
        std::fprintf(stderr, "%s: line '%.30s...' too long\n", src.name.c_str(), line.c_str());
        ++src.errors;
      } else {
        parse_setting(line, CONFIG_FILE_KEYWORDS);
      }
    }
    // Empty and comment lines are counted as well, which keeps the reported numbers equal to those
    // in the file.
    ++src.line;
  }
  if (src.errors > 0) {
    std::fprintf(stderr, "%s: %s%d error(s) detected\n\n", name.c_str(),
                 src.errors >= MAX_ERRORS ? "Maximum level of " : "", src.errors);
    return -1;
  }
  return 0;
}

}  // namespace qex
