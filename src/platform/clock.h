#pragma once
// Clocks: a free-running microsecond counter for keystroke timing, the time since the
// program started, and the time of day for time stamps.

#include <cstdint>

namespace qex {

// Microseconds from a monotonic clock (never goes back, unaffected by clock changes).
[[nodiscard]] std::uint64_t clock_micros() noexcept;

// The low 16 bits of clock_micros(): the timer sample of the random pool. Differences
// between two samples are taken modulo 65536.
[[nodiscard]] std::uint16_t timer_sample() noexcept;

// Milliseconds since the program started (modulo 2^32).
[[nodiscard]] std::uint32_t millis_since_start() noexcept;

// Seconds since 1970-01-01 00:00 GMT by the system clock (modulo 2^32).
[[nodiscard]] std::uint32_t time_of_day() noexcept;

// The time used for time stamps: the system clock plus the TZFIX setting (its hours are
// stored as seconds), as an unsigned 32-bit count of seconds since 1970.
[[nodiscard]] std::uint32_t clock_now() noexcept;

// True when local time has a zone: a non-empty TZ, or the system's zone file
// (/etc/localtime). Time stamps never depend on it; converting local dates does.
[[nodiscard]] bool local_time_zone_known() noexcept;

// Returns when count seconds have passed; a break request ends the wait (on_break).
void sleep_seconds(unsigned count);

}  // namespace qex
