#pragma once
// The user's break request and the broken-pipe signal.
//
// A break request is SIGINT, or SIGTERM, SIGHUP or SIGQUIT: each ends the run the same
// way. The handler only records the request; the run ends where the main flow looks at
// it: console reads, the long loops, and every failure path (a read or write cut short by
// the signal reports EINTR, and the failure path then finds the request). The handler is
// installed without SA_RESTART, so a blocked read returns at once.

namespace qex {

// Ignores SIGPIPE, so that writing into a closed pipe becomes a write error (EPIPE) that
// the writer reports, instead of killing the process with its temporary files left.
void ignore_broken_pipe();

// Installs the handler for the four break signals; a signal the parent left ignored (a
// background job's SIGINT and SIGQUIT, nohup's SIGHUP) stays ignored.
void install_break_handler();

// A descriptor that becomes readable when a break request arrives (-1 before the
// handler is installed), so that a read that waits for input can wait for both at once
// and no request is lost between looking at the flag and starting to wait.
[[nodiscard]] int break_wakeup_fd() noexcept;

// True when a break request has arrived and not yet been acted on.
[[nodiscard]] bool break_requested() noexcept;

// Ends the run as the user asked (on_break) when a break request is pending; returns
// otherwise. On a worker thread it always returns: the main thread takes the break (see
// platform/main_thread.h), and the worker, whose streams then fail, ends with a status.
void check_break();

// Where a long loop looks at the break. On the main thread it is check_break (the run
// ends when a break is pending) and gives false. On a worker thread it gives true once a
// break is pending or the worker's work was given up (platform/main_thread.h): the loop
// then ends as after a failure, and the main thread takes the break.
[[nodiscard]] bool stop_requested();

// Prints "\nStopped at user request\n" on the message stream and throws run_interrupted,
// which ends the run with exit code 6 once everything on the way has been cleaned up.
// Also what a console read calls when the user types Ctrl-C as a key.
[[noreturn]] void on_break();

}  // namespace qex
