#include "base/translate.h"

#include <cstdarg>

#include "base/process_state.h"

namespace qex {

const char* translate(const char* text) { return text; }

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
