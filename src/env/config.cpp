#include "env/config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env/paths.h"
#include "env/tempfiles.h"
#include "base/raii.h"
#include "base/process_state.h"

namespace qex {

const char* const config_keywords[CONFIG_ALL_KEYWORDS] = {
    "ARMOR",
    "COMPRESS",
    "SHOWPASS",
    "KEEPBINARY",
    "LANGUAGE",
    "MYNAME",
    "TEXTMODE",
    "TMP",
    "TZFIX",
    "VERBOSE",
    "BAKRING",
    "ARMORLINES",
    "COMPLETES_NEEDED",
    "MARGINALS_NEEDED",
    "PAGER",
    "CERT_DEPTH",
    "CHARSET",
    "CLEARSIG",
    "ENCRYPTTOSELF",
    "INTERACTIVE",
    "PUBRING",
    "SECRING",
    "RANDSEED",
    "COMMENT",
    "AUTOSIGN",
    "LEGAL_KLUDGE",
    "MYETSID",
    "UNKNOWN_CERTS",
    "BATCHMODE",
    "FORCE",
    "MAKERANDOM",
};

namespace {

enum keyword : int {
  K_ARMOR,
  K_COMPRESS,
  K_SHOWPASS,
  K_KEEPBINARY,
  K_LANGUAGE,
  K_MYNAME,
  K_TEXTMODE,
  K_TMP,
  K_TZFIX,
  K_VERBOSE,
  K_BAKRING,
  K_ARMORLINES,
  K_COMPLETES_NEEDED,
  K_MARGINALS_NEEDED,
  K_PAGER,
  K_CERT_DEPTH,
  K_CHARSET,
  K_CLEARSIG,
  K_ENCRYPTTOSELF,
  K_INTERACTIVE,
  K_PUBRING,
  K_SECRING,
  K_RANDSEED,
  K_COMMENT,
  K_AUTOSIGN,
  K_LEGAL_KLUDGE,
  K_MYETSID,
  K_UNKNOWN_CERTS,
  K_BATCHMODE,
  K_FORCE,
  K_MAKERANDOM,
};

enum class value_type { boolean, number, string };

value_type type_of(int k) {
  switch (k) {
    case K_TZFIX:
    case K_VERBOSE:
    case K_ARMORLINES:
    case K_COMPLETES_NEEDED:
    case K_MARGINALS_NEEDED:
    case K_CERT_DEPTH:
    case K_MAKERANDOM:
      return value_type::number;
    case K_LANGUAGE:
    case K_MYNAME:
    case K_TMP:
    case K_BAKRING:
    case K_PAGER:
    case K_CHARSET:
    case K_PUBRING:
    case K_SECRING:
    case K_RANDSEED:
    case K_COMMENT:
    case K_MYETSID:
      return value_type::string;
    default:
      return value_type::boolean;
  }
}

const char* const boolean_words[2] = {"OFF", "ON"};

constexpr std::size_t MAX_LINE = 101;     // characters kept of a configuration line
constexpr std::size_t MAX_KEYWORD = 100;  // characters of a keyword looked at
constexpr std::size_t MAX_VALUE = 100;    // characters of a string value
constexpr int MAX_ERRORS = 3;

// Where the text being parsed came from: a file (line numbers from 1) or the command
// line (line 0), which selects the form of some messages.
struct parse_source {
  std::string name = "qex";
  int line = 0;
  int errors = 0;
  bool command_line() const { return line == 0; }
};

parse_source src;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// Stores a parsed value in its setting, with each keyword's special rules.
void store(int k, bool flag, long number, const std::string& text) {
  auto& s = settings;
  switch (k) {
    case K_ARMOR:
      s.armor = flag;
      break;
    case K_COMPRESS:
      s.compress = flag;
      break;
    case K_SHOWPASS:
      s.showpass = flag;
      break;
    case K_KEEPBINARY:
      s.keepbinary = flag;
      break;
    case K_LANGUAGE:
      s.language = text.substr(0, 15);
      break;
    case K_MYNAME:
      s.myname = text;
      if (s.myetsid.empty()) {
        s.myetsid = text;
      }
      break;
    case K_TEXTMODE:
      s.textmode = flag ? 't' : 'b';
      break;
    case K_TMP:
      s.tmp = text;
      set_temp_dir(text.c_str());
      break;
    case K_TZFIX:
      s.tzfix_seconds = number * 3600;
      break;
    case K_VERBOSE:
      s.verbose = static_cast<int>(number);
      s.quiet_mode = number == 0;
      s.verbose_mode = number >= 2;
      break;
    case K_BAKRING:
      s.bakring = text;
      break;
    case K_ARMORLINES:
      s.armorlines = static_cast<int>(number);
      break;
    case K_COMPLETES_NEEDED:
      s.completes_needed = static_cast<int>(number < 1 ? 1 : number > 4 ? 4 : number);
      break;
    case K_MARGINALS_NEEDED:
      s.marginals_needed = static_cast<int>(number < 1 ? 1 : number);
      break;
    case K_PAGER:
      s.pager = text;
      break;
    case K_CERT_DEPTH:
      s.cert_depth = static_cast<int>(number < 0 ? 0 : number > 8 ? 8 : number);
      break;
    case K_CHARSET:
      s.charset = text.substr(0, 16);
      break;
    case K_CLEARSIG:
      s.clearsig = flag;
      break;
    case K_ENCRYPTTOSELF:
      s.encrypttoself = flag;
      break;
    case K_INTERACTIVE:
      s.interactive = flag;
      break;
    case K_PUBRING:
      s.pubring = text;
      break;
    case K_SECRING:
      s.secring = text;
      break;
    case K_RANDSEED:
      s.randseed = text;
      break;
    case K_COMMENT:
      s.comment = text;
      break;
    case K_AUTOSIGN:
      s.autosign = flag;
      break;
    case K_LEGAL_KLUDGE:
      if (!flag) {
        s.legal_kludge = false;
        s.packet_version_byte = 2;
      }
      break;
    case K_MYETSID:
      s.myetsid = text;
      break;
    case K_UNKNOWN_CERTS:
      s.unknown_certs = flag;
      break;
    case K_BATCHMODE:
      s.batchmode = flag;
      break;
    case K_FORCE:
      s.force = flag;
      break;
    case K_MAKERANDOM:
      s.makerandom = static_cast<int>(number);
      break;
    default:
      break;
  }
}

// The whole token as a 16-bit signed number (decimal, 0x hexadecimal, leading-0 octal,
// optional sign).
bool parse_number(const std::string& token, long& value) {
  if (token.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(token.c_str(), &end, 0);
  if (errno != 0 || end == token.c_str() || *end != '\0' || blank(token[0]) || v < -32768 ||
      v > 32767) {
    return false;
  }
  value = v;
  return true;
}

// Reads "= value" for keyword k from text at position at, and stores the value unless it
// is bad (the bad value is reported and counted).
void read_assignment(int k, const std::string& keyword_text, const std::string& text,
                     std::size_t at) {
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
  std::size_t token_end = at;
  while (token_end < text.size() && !blank(text[token_end])) {
    ++token_end;
  }
  const std::string token = text.substr(at, token_end - at);

  switch (type_of(k)) {
    case value_type::boolean: {
      const int b = match_keyword(token.c_str(), token.size(), boolean_words, 2);
      if (b < 0) {
        ++src.errors;
        return;
      }
      store(k, b == 1, 0, {});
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
      store(k, false, v, {});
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
        value = text.substr(at + 1, close - at - 1);
      } else {
        std::size_t end = at;
        while (end < text.size() && text[end] != '"' && text[end] != '#') {
          ++end;
        }
        value = text.substr(at, end - at);
        while (!value.empty() && blank(value.back())) {
          value.pop_back();
        }
      }
      if (value.size() > MAX_VALUE) {
        value.resize(MAX_VALUE);
      }
      store(k, false, 0, value);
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
  const std::size_t length = end < MAX_KEYWORD ? end : MAX_KEYWORD;
  const std::string keyword_text = text.substr(0, length);
  const int k = match_keyword(keyword_text.c_str(), length, config_keywords, entries);
  if (k < 0) {
    ++src.errors;
    return;
  }
  if (src.command_line() && type_of(k) == value_type::boolean && end == text.size()) {
    store(k, true, 0, {});
    return;
  }
  read_assignment(k, keyword_text, text, end);
}

}  // namespace

int match_keyword(const char* text, std::size_t length, const char* const* table, int entries) {
  const std::string shown(text, length);
  std::string upper = shown;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  int found = -1;
  int count = 0;
  for (int i = 0; i < entries; ++i) {
    if (std::strncmp(table[i], upper.c_str(), length) == 0) {
      if (std::strlen(table[i]) == length) {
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

int apply_setting_text(const char* text) {
  src = parse_source{};
  parse_setting(text, CONFIG_ALL_KEYWORDS);
  return src.errors > 0 ? -1 : 0;
}

int read_config_file(const std::string& name) {
  src = parse_source{};
  src.name = path_tail(name);
  src.line = 1;
  file_ptr f(std::fopen(name.c_str(), "r"));
  if (!f) {
    std::fprintf(stderr, "Cannot open configuration file %s\n", name.c_str());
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
    while (c != EOF && c != '\n' && c != '\r' && c != 26) {
      if (c == '#' && !line.empty()) {
        comment = true;  // the rest of the physical line is skipped
      }
      if (!comment) {
        if (line.size() >= MAX_LINE) {
          too_long = true;
        } else {
          if (bad_at == std::string::npos && !(c == '\t' || (c >= 32 && c <= 126))) {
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
    if (!line.empty() && line[0] != '#') {
      if (bad_at != std::string::npos) {
        std::fprintf(stderr, "> %s\n  ", line.c_str());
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
