#pragma once
// The console and the user's break belong to the main thread. A worker thread that
// needs the console (a stage of a chain asking for a pass phrase, say) hands the whole
// call to the main thread and waits; the main thread runs such calls while it waits for
// its workers (serve_main_thread), and the break is taken there too. Workers start with
// the break signals blocked, so that a signal always interrupts what the main thread is
// waiting for.

#include <atomic>
#include <functional>
#include <thread>

namespace qex {

// True on the thread that started the program.
[[nodiscard]] bool on_main_thread() noexcept;

// Runs fn on the main thread: at once when called there. From a worker the call waits
// until the main thread has run it and returns true; false when fn did not run to its
// end there: the main thread takes no calls (no main_thread_calls is open) or stops
// taking them first, or fn ended by an exception (which the main thread goes on with).
[[nodiscard]] bool run_on_main_thread(const std::function<void()>& fn);

// Wakes the main thread waiting in serve_main_thread, for news from a worker.
void wake_main_thread() noexcept;

// While one lives, the main thread takes the calls of workers in serve_main_thread. When
// it ends, a call still waiting and every later one are refused (run_on_main_thread
// gives false). One at a time, on the main thread.
class main_thread_calls {
 public:
  main_thread_calls();
  ~main_thread_calls();
  main_thread_calls(const main_thread_calls&) = delete;
  main_thread_calls& operator=(const main_thread_calls&) = delete;
};

// On the main thread, with a main_thread_calls open: runs the workers' calls that wait,
// ends the run as the user asked when a break is pending (check_break), then waits for
// wake_main_thread, a call, or a short while (a few milliseconds), whichever comes first.
void serve_main_thread();

// The flag that tells the calling worker thread its work was given up (null: none; it
// then stops only for the break). Set by who starts the worker, inherited by the threads
// it starts in turn (start_worker_thread).
void set_worker_stop_flag(const std::atomic<bool>* flag) noexcept;
[[nodiscard]] const std::atomic<bool>* worker_stop_flag() noexcept;

// A thread started with the break signals blocked (see above), running fn; what fn's
// calls left on the thread's stack is cleared when fn ends (the stack outlives the thread).
[[nodiscard]] std::thread start_worker_thread(std::function<void()> fn);

// The cores this process may run on (at least 1): how many workers are worth starting.
[[nodiscard]] unsigned available_cores() noexcept;

}  // namespace qex
