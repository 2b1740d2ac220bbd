#pragma once
// Typing random text at the program's keystroke collection on a pseudo-terminal, one key
// at a time as a person would, so that each key is timed on its own.
//
//   qex::test::pty_session s(home, options);
//   ASSERT_TRUE(s.expect("until you hear the beep:\n"));
//   EXPECT_TRUE(qex::test::type_until_enough(s));

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace qex::test {

inline constexpr const char* ENOUGH_KEYS = "-Enough, thank you.";

// One key, typed once the program waits for it: after the countdown it prints before
// each read and the discarding of keys typed ahead. Should it still be taken for one typed
// ahead (it is then discarded unseen), it is typed again.
inline void press(pty_session& s, char key) {
  bool seen = false;
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
    ASSERT_TRUE(s.wait_for_reader()) << "before key " << key << "; transcript:\n" << s.transcript();
    s.burst(std::string(1, key));
    seen = s.expect_quietly("\r", 1000);
  }
  ASSERT_TRUE(seen) << "after key " << key << "; transcript:\n" << s.transcript();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// After a key and its mark: true when the program waits for another key, false once it
// has had enough.
inline bool wants_more(pty_session& s) {
  for (int i = 0; i < 1000; ++i) {
    if (s.expect_quietly(ENOUGH_KEYS, 10)) {
      return false;
    }
    if (s.wait_for_reader(10)) {
      return !s.expect_quietly(ENOUGH_KEYS, 0);
    }
  }
  ADD_FAILURE() << "neither the next countdown nor the end; transcript:\n" << s.transcript();
  return false;
}

// Types varied keys until the collection has enough (at most max_keys); true when it
// said so.
inline bool type_until_enough(pty_session& s, int max_keys = 2000) {
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789";
  for (int i = 0; i < max_keys; ++i) {
    press(s, text[static_cast<std::size_t>(i) % text.size()]);
    if (::testing::Test::HasFatalFailure() || !wants_more(s)) {
      return !::testing::Test::HasFatalFailure();
    }
  }
  return false;
}

// Key generation asks for keystrokes again when a prime search finds nothing in its
// window and starts over (rare, but it happens with small keys): types through every
// collection until the program waits for something else or ends. true unless a
// collection did not finish; a program that never stops computing is left to the
// caller's wait to report.
inline bool type_through_key_generation(pty_session& s, int timeout_ms) {
  for (;;) {
    if (!type_until_enough(s)) {
      return false;
    }
    if (!s.wait_for_reader(timeout_ms) || !s.expect_quietly("until you hear the beep:\n", 1000)) {
      return true;
    }
  }
}

}  // namespace qex::test
