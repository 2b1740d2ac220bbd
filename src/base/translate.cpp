#include "base/translate.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "base/process_state.h"

namespace qex {

namespace {

// Set by the driver at start-up; the units that print only call translate().
translator_fn installed_translator = nullptr;
// The lookup reads the translation file: stages of a chain may print at the same time.
std::mutex lookup_mutex;

}  // namespace

void set_translator(translator_fn lookup) noexcept {
  installed_translator = lookup;
}

const char* translate(const char* text) {
  if (installed_translator == nullptr || text == nullptr) {
    return text;
  }
  const std::lock_guard<std::mutex> lock(lookup_mutex);
  return installed_translator(text);
}

namespace {

// The formatted text with ": reason" put before its closing line ends.
void print_with_reason(std::FILE* stream, int err, const char* fmt, std::va_list ap) {
  std::va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') {
    --end;
  }
  // "... 'name'.": the reason follows as a sentence of its own.
  const bool sentence = end > 0 && text[end - 1] == '.';
  text.insert(end, std::string(sentence ? " " : ": ") + std::strerror(err) + (sentence ? "." : ""));
  std::fputs(text.c_str(), stream);
}

}  // namespace

void msgf(const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::vfprintf(run.message_stream, translate(fmt), ap);
  va_end(ap);
}

void tprintf(std::FILE* stream, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stream, translate(fmt), ap);
  va_end(ap);
}

void msgf_errno(int err, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  print_with_reason(run.message_stream, err, translate(fmt), ap);
  va_end(ap);
}

void printf_errno(std::FILE* stream, int err, const char* fmt, ...) {
  std::va_list ap;
  va_start(ap, fmt);
  print_with_reason(stream, err, fmt, ap);
  va_end(ap);
}

}  // namespace qex
