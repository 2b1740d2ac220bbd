#include "base/translate.h"

#include <cstdarg>

#include "base/process_state.h"

namespace qex {

namespace {

// Set by the driver at start-up; the units that print only call translate().
translator_fn installed_translator = nullptr;

}  // namespace

void set_translator(translator_fn lookup) noexcept { installed_translator = lookup; }

const char* translate(const char* text) {
  if (installed_translator == nullptr || text == nullptr) {
    return text;
  }
  return installed_translator(text);
}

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

}  // namespace qex
