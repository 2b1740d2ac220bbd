#include "message/sigcheck.h"

#include <cstdio>
#include <ctime>

namespace qex {

// Placeholder until the key lookup lands.
int check_signaturefile(const char*, const char*, bool, signature_check_info* info) {
  if (info != nullptr) {
    *info = {};
  }
  return -1;
}

std::string date_time_text(std::uint32_t t) {
  char text[40];
  if (t == 0) {
    std::snprintf(text, sizeof text, "%10s", "");
  } else {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::snprintf(text, sizeof text, "%4d/%02d/%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
  }
  // Rounded to the nearest minute without carrying into the date: the last half minute
  // of a day shows as hour 24.
  const std::uint32_t minutes = (t % 86400 + 30) / 60;
  char clock[24];
  std::snprintf(clock, sizeof clock, " %02u:%02u GMT", minutes / 60, minutes % 60);
  return std::string(text) + clock;
}

}  // namespace qex
