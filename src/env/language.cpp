#include "env/language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "crypto/crc24.h"
#include "env/charset.h"
#include "env/paths.h"

namespace qex {

namespace {

constexpr const char* TEXT_FILE = "language.txt";
constexpr const char* INDEX_FILE = "language.idx";
constexpr std::size_t INITIAL_ENTRIES = 400;
constexpr std::size_t INDEX_ENTRY_SIZE = 8;

struct index_entry {
  std::uint32_t crc = 0;
  std::uint32_t position = 0;  // of the line that holds the translation
};

// What one English text (by its address) was found to be.
struct lookup_result {
  std::string english;
  std::string translation;  // internal character set; empty: none
  const char* shown = nullptr;
  unsigned generation = 0;  // of the character set `shown` was converted for
};

enum class load_state { NOT_LOADED, LOADED, UNAVAILABLE };

struct translation_state {
  load_state state = load_state::NOT_LOADED;
  std::string language;  // the LANGUAGE this state was loaded for
  file_ptr text;
  std::uint32_t text_length = 0;
  std::vector<index_entry> entries;
  std::unordered_map<const char*, lookup_result> looked_up;

  void reset() {
    state = load_state::NOT_LOADED;
    language.clear();
    text.reset();
    text_length = 0;
    entries.clear();
    looked_up.clear();
  }
};

translation_state tstate;

// Every text handed out, kept to the end of the run: callers may hold several at once.
std::deque<std::string>& handed_out() {
  static std::deque<std::string> store;
  return store;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

int line_of(const int* line_number) {
  return line_number != nullptr ? *line_number : 0;
}

std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// ---- printf conversions -------------------------------------------------------------------

// What each conversion of a printf format takes from the arguments, in order: a '*' for
// a width or precision argument, the length modifier and the conversion letter. "%%"
// takes nothing. A positional or unknown conversion is kept whole, so that it matches
// only itself.
std::vector<std::string> conversions(const char* f) {
  std::vector<std::string> found;
  while ((f = std::strchr(f, '%')) != nullptr) {
    const char* const start = f++;
    if (*f == '%') {
      ++f;
      continue;
    }
    std::string kind;
    bool positional = false;
    while (*f != '\0' && std::strchr("-+ #0'", *f) != nullptr) {
      ++f;
    }
    const auto width = [&] {
      if (*f == '*') {
        kind += '*';
        ++f;
      }
      while (*f >= '0' && *f <= '9') {
        ++f;
      }
      if (*f == '$') {
        positional = true;
        ++f;
      }
    };
    width();
    if (*f == '.') {
      ++f;
      width();
    }
    while (*f != '\0' && std::strchr("hlLjztq", *f) != nullptr) {
      kind += *f++;
    }
    if (*f != '\0' && std::strchr("diouxXeEfFgGaAcspn", *f) != nullptr) {
      kind += *f++;
    } else {
      positional = true;  // not a conversion this program writes
      if (*f != '\0') {
        ++f;
      }
    }
    found.push_back(positional ? std::string(start, f) : kind);
  }
  return found;
}

// ---- the files ------------------------------------------------------------------------------

// A regular file of the home directory opened for binary reading, or null. A FIFO or a
// device in its place must not hang or feed the run.
file_ptr open_home_file(const char* name) {
  const std::string path = home_file_path(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  file_ptr f(::fdopen(fd, "rb"));
  if (!f) {
    ::close(fd);
  }
  return f;
}

// The length of the stream's file, or nothing when it does not fit 32 bits.
std::optional<std::uint32_t> file_length(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || st.st_size < 0 || st.st_size > 0xFFFFFFFF) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(st.st_size);
}

// The language as the index holds it: zero-filled to 16 bytes.
std::array<std::uint8_t, INDEX_LANGUAGE_FIELD> language_field(const std::string& language) {
  std::array<std::uint8_t, INDEX_LANGUAGE_FIELD> field{};
  std::memcpy(field.data(), language.data(), std::min(language.size(), field.size() - 1));
  return field;
}

// The entries of an index that fits the text file and the language; false otherwise
// (missing, cut short, made for another text or language, or pointing past the text).
bool read_index(translation_state& s) {
  file_ptr idx = open_home_file(INDEX_FILE);
  if (!idx) {
    return false;
  }
  std::uint8_t header[INDEX_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, idx.get()) != sizeof header) {
    return false;
  }
  const auto field = language_field(s.language);
  if (load_le32(header) != s.text_length ||
      std::memcmp(header + 4, field.data(), field.size()) != 0) {
    return false;
  }
  const std::uint32_t count = load_le32(header + 20);
  const auto size = file_length(idx.get());
  if (!size || *size != INDEX_HEADER_SIZE + std::uint64_t{count} * INDEX_ENTRY_SIZE) {
    return false;
  }
  std::vector<std::uint8_t> bytes(std::size_t{count} * INDEX_ENTRY_SIZE);
  if (std::fread(bytes.data(), 1, bytes.size(), idx.get()) != bytes.size()) {
    return false;
  }
  std::vector<index_entry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i].crc = load_le32(&bytes[i * INDEX_ENTRY_SIZE]);
    entries[i].position = load_le32(&bytes[i * INDEX_ENTRY_SIZE + 4]);
    if (entries[i].crc > 0xFFFFFF || entries[i].position >= s.text_length) {
      return false;
    }
  }
  s.entries = std::move(entries);
  return true;
}

// Writes the index under a new name and renames it into place, so that another run
// never reads half an index.
void write_index(const translation_state& s, const std::string& name) {
  std::vector<std::uint8_t> bytes(INDEX_HEADER_SIZE + s.entries.size() * INDEX_ENTRY_SIZE);
  store_le32(bytes.data(), s.text_length);
  const auto field = language_field(s.language);
  std::memcpy(bytes.data() + 4, field.data(), field.size());
  store_le32(bytes.data() + 20, static_cast<std::uint32_t>(s.entries.size()));
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    store_le32(&bytes[INDEX_HEADER_SIZE + i * INDEX_ENTRY_SIZE], s.entries[i].crc);
    store_le32(&bytes[INDEX_HEADER_SIZE + i * INDEX_ENTRY_SIZE + 4], s.entries[i].position);
  }
  std::string temp = name + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    std::fprintf(stderr, "Cannot create %s\n", name.c_str());
    return;
  }
  (void)::fchmod(fd, 0644);
  file_ptr out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    ::unlink(temp.c_str());
    std::fprintf(stderr, "Cannot create %s\n", name.c_str());
    return;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  ok = out.close() == 0 && ok;
  if (!ok || std::rename(temp.c_str(), name.c_str()) != 0) {
    ::unlink(temp.c_str());
    std::fprintf(stderr, "error writing %s\n", name.c_str());
  }
}

// Builds the entry table from the text file and writes it as the index. 0, or -1 when
// the text file has no translation for the language.
int build_translation_index(translation_state& s, const std::string& index_name) {
  if (settings.verbose_mode) {
    std::fprintf(stderr, "Creating language index file '%s' for language \"%s\"\n",
                 index_name.c_str(), s.language.c_str());
  }
  std::rewind(s.text.get());
  s.entries.clear();
  s.entries.reserve(INITIAL_ENTRIES);
  int line = 1;
  int messages = 0;
  // The CRCs of the entries so far: a search through the entries for each new one would
  // make a long file's index take time that grows with the square of its entries.
  std::unordered_set<std::uint32_t> crcs;
  std::FILE* const in = s.text.get();
  while (const auto english = read_quoted_text(in, false, &line)) {
    const std::uint32_t crc = message_crc(english->text);
    if (crcs.count(crc) != 0) {
      std::fprintf(stderr, "language.txt:%d: Message CRC not unique: \"%s\"\n", line,
                   english->text.c_str());
    }
    ++messages;
    std::optional<std::uint32_t> found;
    bool entry_open = true;
    while (entry_open) {
      const long position = std::ftell(in);
      const auto t = read_quoted_text(in, true, &line);
      if (!t || t->end_of_entry) {
        entry_open = false;
      } else if (t->language == s.language && position >= 0) {
        found = static_cast<std::uint32_t>(position);
        break;
      }
    }
    if (!found) {
      continue;
    }
    s.entries.push_back({crc, *found});
    crcs.insert(crc);
    // The rest of the entry: other languages.
    for (;;) {
      const auto t = read_quoted_text(in, true, &line);
      if (!t || t->end_of_entry) {
        break;
      }
    }
  }
  if (s.entries.empty()) {
    std::fprintf(stderr, "No translations available for language \"%s\"\n\n", s.language.c_str());
    return -1;
  }
  if (settings.verbose_mode || static_cast<std::size_t>(messages) != s.entries.size()) {
    std::fprintf(stderr, "%d messages, %d translations\n\n", messages,
                 static_cast<int>(s.entries.size()));
  }
  write_index(s, index_name);
  return 0;
}

void load_translations(translation_state& s) {
  s.reset();
  s.language = settings.language;
  s.state = load_state::UNAVAILABLE;
  if (s.language == "en") {
    return;  // English is built in
  }
  s.text = open_home_file(TEXT_FILE);
  if (!s.text) {
    return;
  }
  const auto length = file_length(s.text.get());
  if (!length) {
    s.text.reset();
    return;
  }
  s.text_length = *length;
  try {
    if (!read_index(s) && build_translation_index(s, home_file_path(INDEX_FILE)) != 0) {
      s.text.reset();
      s.entries.clear();
      return;
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "Not enough memory for foreign subtitles\n");
    s.text.reset();
    s.entries.clear();
    return;
  }
  s.state = load_state::LOADED;
}

// The translation of the English text in the internal set, or empty.
std::string find_translation(translation_state& s, const char* english) {
  const std::uint32_t crc = message_crc(english);
  for (const index_entry& e : s.entries) {
    if (e.crc != crc) {
      continue;
    }
    if (std::fseek(s.text.get(), static_cast<long>(e.position), SEEK_SET) != 0) {
      return {};
    }
    auto t = read_quoted_text(s.text.get(), true);
    // The line must still be this language's: the index may be stale in a way its header
    // cannot tell (the text edited without a change of length).
    if (!t || t->end_of_entry || t->language != s.language) {
      return {};
    }
    return std::move(t->text);
  }
  return {};
}

// The text to show for a lookup, converted for the current character set; null when
// the translation cannot stand in for the English format.
const char* shown_text(lookup_result& r) {
  r.generation = charset_generation();
  r.shown = nullptr;
  std::string shown = to_external_text(r.translation);
  if (conversions(shown.c_str()) != conversions(r.english.c_str())) {
    return nullptr;
  }
  r.shown = handed_out().emplace_back(std::move(shown)).c_str();
  return r.shown;
}

}  // namespace

std::uint32_t message_crc(std::string_view text) {
  return crc24_update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
}

std::optional<quoted_text> read_quoted_text(std::FILE* in, bool end_at_empty_line,
                                            int* line_number) {
  enum class st { START, COMMENT, IN_TEXT, ESCAPE, IDENTIFIER, AFTER_TEXT, SKIP, SKIP_2 };
  st state = st::START;
  quoted_text result;
  bool identifier_begun = false;
  const auto keep = [&](int c) {
    if (result.text.size() < QUOTED_TEXT_MAX) {
      result.text += static_cast<char>(c);
    }
  };
  const auto start_over = [&] {
    result.text.clear();
    result.language.clear();
    identifier_begun = false;
  };
  const auto bad_identifier = [&](int c) {
    std::fprintf(stderr, "language.txt:%d: bad language identifier: '%s'\n", line_of(line_number),
                 result.language.c_str());
    // At a line end the damaged line is behind us: the next empty line ends the item.
    state = c == '\n' ? st::SKIP_2 : st::SKIP;
  };
  int c = 0;
  for (;;) {
    c = std::getc(in);
    if (c == EOF) {
      break;
    }
    if (c == '\r') {
      continue;
    }
    if (c == '\n' && line_number != nullptr) {
      ++*line_number;
    }
    switch (state) {
      case st::START:
        if (c == '"') {
          state = st::IN_TEXT;
        } else if (c == '#') {
          state = st::COMMENT;
        } else if (c == '\n' && end_at_empty_line) {
          result = {};
          result.end_of_entry = true;
          return result;
        } else if (std::isalnum(c) != 0 && !identifier_begun) {
          result.language = static_cast<char>(c);
          identifier_begun = true;
          state = st::IDENTIFIER;
        } else if (c == ' ' || c == '\t' || c == '\n') {
          // blanks between items
        } else {
          std::fprintf(stderr, "language.txt:%d: syntax error\n", line_of(line_number));
          state = st::SKIP;
        }
        break;
      case st::COMMENT:
        if (c == '\n') {
          state = st::START;
        }
        break;
      case st::IN_TEXT:
        if (c == '"') {
          state = st::AFTER_TEXT;
        } else if (c == '\\') {
          state = st::ESCAPE;
        } else {
          keep(c);
        }
        break;
      case st::ESCAPE:
        state = st::IN_TEXT;
        switch (c) {
          case 'a':
            keep(7);
            break;
          case 'e':
            keep(27);
            break;
          case 'n':
            keep(10);
            break;
          case 'r':
            keep(13);
            break;
          case 't':
            keep(9);
            break;
          case '\\':
          case '"':
          case '#':
            keep(c);
            break;
          case '\n':
            break;  // a continuation: the lines are joined
          default:
            if (c >= '0' && c <= '7') {
              unsigned value = 0;
              while (c >= '0' && c <= '7') {
                value = (value << 3 | static_cast<unsigned>(c - '0')) & 0xFF;
                c = std::getc(in);
              }
              keep(static_cast<int>(value));
              if (c != EOF) {
                std::ungetc(c, in);  // read again as text
              }
            } else {
              std::fprintf(stderr, "language.txt:%d: illegal escape sequence: '\\%c'\n",
                           line_of(line_number), c);
            }
        }
        break;
      case st::IDENTIFIER:
        if (c == ':') {
          result.language = std::string(trimmed(result.language));
          state = st::START;
        } else if (c == '\n' && trimmed(result.language) == "No translation") {
          start_over();
          state = st::START;
        } else if (c == ' ' || c == '\t') {
          // Blanks count only once a character follows them (none may before the ':').
          if (result.language.size() < 2 * LANGUAGE_ID_MAX) {
            result.language += static_cast<char>(c);
          }
        } else if (c == '\n' || std::isalnum(c) == 0 || result.language.size() >= LANGUAGE_ID_MAX) {
          bad_identifier(c);
        } else {
          result.language += static_cast<char>(c);
        }
        break;
      case st::AFTER_TEXT:
        if (c == '\n') {
          return result;
        }
        if (c != ' ' && c != '\t') {
          std::fprintf(stderr, "language.txt:%d: extra characters after '\"'\n",
                       line_of(line_number));
          state = st::SKIP;
        }
        break;
      case st::SKIP:
        if (c == '\n') {
          state = st::SKIP_2;
        }
        break;
      case st::SKIP_2:
        if (c != '\n') {
          state = st::SKIP;
        } else if (end_at_empty_line) {
          // The empty line after the damaged item ends the entry; reading on would take
          // the next entry's English text for a translation of this one.
          result = {};
          result.end_of_entry = true;
          return result;
        } else {
          start_over();
          state = st::START;
        }
        break;
    }
  }
  // A last text without its line end is still whole.
  if (state == st::AFTER_TEXT) {
    return result;
  }
  if (state != st::START && state != st::COMMENT) {
    std::fprintf(stderr, "language.txt: unexpected EOF\n");
  }
  return std::nullopt;
}

namespace {

const char* lookup(const char* text) {
  translation_state& s = tstate;
  if (s.state == load_state::NOT_LOADED || s.language != settings.language) {
    load_translations(s);
  }
  if (s.state != load_state::LOADED) {
    return text;
  }
  auto it = s.looked_up.find(text);
  if (it == s.looked_up.end() || it->second.english != text) {
    lookup_result r;
    r.english = text;
    r.translation = find_translation(s, text);
    it = s.looked_up.insert_or_assign(text, std::move(r)).first;
    if (it->second.translation.empty()) {
      return text;
    }
    const char* shown = shown_text(it->second);
    return shown != nullptr ? shown : text;
  }
  lookup_result& r = it->second;
  if (r.translation.empty()) {
    return text;
  }
  if (r.generation != charset_generation()) {
    (void)shown_text(r);
  }
  return r.shown != nullptr ? r.shown : text;
}

}  // namespace

const char* translate_message(const char* text) noexcept {
  try {
    return lookup(text);
  } catch (const std::bad_alloc&) {
    // Out of memory is reported in English rather than not at all.
    return text;
  }
}

void reset_translations() {
  tstate.reset();
}

void translations_reset() {
  tstate.reset();
  handed_out().clear();
}

}  // namespace qex
