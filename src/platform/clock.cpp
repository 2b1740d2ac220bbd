/*
 * Reads the monotonic clock for intervals and samples, and the system's calendar clock for time
 * stamps, where only clock_now adds the configured offset. Narrow results are cut from wider
 * counts, so they wrap.
 */
#include "platform/clock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/process_state.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Where the C library finds the local zone when TZ is not set.
constexpr const char* SYSTEM_ZONE_FILE = "/etc/localtime";

std::uint64_t read_monotonic() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Taken during static initialisation, i.e. as the program starts.
const std::uint64_t start_micros = read_monotonic();

}  // namespace

std::uint64_t clock_micros() noexcept {
  return read_monotonic();
}

std::uint16_t timer_sample() noexcept {
  return static_cast<std::uint16_t>(read_monotonic());
}

std::uint32_t millis_since_start() noexcept {
  // Dividing before narrowing makes the wrap come after 2^32 ms, about 49.7 days; 2500999
  // microseconds give 2500.
  return static_cast<std::uint32_t>((read_monotonic() - start_micros) / 1000u);
}

bool local_time_zone_known() noexcept {
  const char* tz = std::getenv("TZ");
  // An empty TZ counts as unset and falls through to the zone file.
  if (tz != nullptr && *tz != '\0') {
    return true;
  }
  return ::access(SYSTEM_ZONE_FILE, R_OK) == 0;
}

std::uint32_t time_of_day() noexcept {
  return static_cast<std::uint32_t>(std::time(nullptr));
}

std::uint32_t clock_now() noexcept {
  return static_cast<std::uint32_t>(static_cast<long long>(std::time(nullptr)) +
                                    settings.tzfix_seconds);
}

void sleep_seconds(unsigned count) {
  timespec left{static_cast<std::time_t>(count), 0};
  // An interrupted nanosleep stores the unslept time in left, so 10 s broken off after 4 resumes
  // with about 6; any other error ends the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    check_break();
  }
}

}  // namespace qex
