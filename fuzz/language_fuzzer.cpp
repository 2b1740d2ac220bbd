// The language file and its index. An input that begins with the byte 1 is the index
// (language.idx) beside the fixed language.txt of fuzz/home; any other input is
// language.txt itself, looked up once with the index made from it and once more with
// the index read back. Each lookup of a printf format must give a text that takes the
// same arguments.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "base/translate.h"
#include "env/language.h"
#include "fuzz_home.h"

namespace {

// English texts of the program, with and without conversions.
const char* const MESSAGES[] = {
    "@translator@",
    "y",
    "Current time: %s\n",
    "\aInvalid filename: '%s' too long\n",
    "\n\aFile '%s' does not exist.\n",
    "\nStopped at user request\n",
    "\n\aOutput file '%s' already exists.  Overwrite (y/N)? ",
    "Signature made %s using %d-bit key, key ID %s\n",
    "ERROR: Bad ASCII armor checksum in section %d.\n",
    "Sections out of order, expected part %d",
    "Warning: Unrecognized ASCII armor header label \"%.*s:\" ignored.\n",
    "\nGood signature from user \"%s\".\n",
    "%s: %s%d error(s) detected\n\n",
    "not in the file",
};

// What a format takes from the arguments: per conversion its '*' arguments, its length
// modifier and its letter. Flags, widths and precisions given as digits take nothing.
std::vector<std::string> arguments_taken(const char* f) {
  std::vector<std::string> taken;
  for (; (f = std::strchr(f, '%')) != nullptr;) {
    ++f;
    if (*f == '%') {
      ++f;
      continue;
    }
    std::string kind;
    while (*f != '\0' && std::strchr("-+ #0'", *f) != nullptr) {
      ++f;
    }
    for (bool precision = false;; precision = true) {
      if (*f == '*') {
        kind += '*';
        ++f;
      }
      while (*f >= '0' && *f <= '9') {
        ++f;
      }
      if (*f == '$') {
        kind += '$';
        ++f;
      }
      if (precision || *f != '.') {
        break;
      }
      ++f;
    }
    while (*f != '\0' && std::strchr("hlLqjzt", *f) != nullptr) {
      kind += *f++;
    }
    if (*f == '\0') {
      kind += "<end>";
      taken.push_back(kind);
      break;
    }
    kind += *f++;
    taken.push_back(kind);
  }
  return taken;
}

void look_up_all(const qex::fuzz::home& h) {
  for (const char* english : MESSAGES) {
    const char* shown = qex::translate(english);
    if (shown == nullptr) {
      std::fprintf(h.report(), "no text for \"%s\"\n", english);
      std::abort();
    }
    if (arguments_taken(shown) != arguments_taken(english)) {
      std::fprintf(h.report(), "\"%s\" shown as \"%s\": other arguments\n", english, shown);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qex::set_translator(qex::translate_message);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qex;
  fuzz::home& h = fuzz::home::get();
  h.reset();
  mutable_settings().language = "de";
  if (size > 0 && data[0] == 1) {
    fuzz::write_whole(h.file("language.idx"), data + 1, size - 1);
    look_up_all(h);
    return 0;
  }
  fuzz::write_whole(h.file("language.txt"), data, size);
  look_up_all(h);
  translations_reset();
  look_up_all(h);
  return 0;
}
