#pragma once
// A chain of stages, each on a worker thread of its own, joined by pipes in memory
// (env/stage_pipe.h): the stages of an outgoing message (literal data, signature,
// compression, encryption, armor) or the layers of an incoming one, working at once on
// consecutive pieces of the data instead of one after another through files.
//
// What the user sees is what the stages would show run one after another:
// - A stage's messages (on the message stream and standard error) appear only after
//   those of every stage before it has ended; until then they are held back. A question
//   (run_question) shows at once what its stage and the stages before it have held back,
//   and from then on their messages are shown as they come.
// - Questions are asked by the main thread for the stage, and the user's break is taken
//   there, while the main thread waits for the chain (platform/main_thread.h).
// - When a stage fails (a status below 0), the stages after it are stopped: their
//   streams fail and nothing more of theirs is shown. The stages before it go on to their
//   end, what they write into the failed stage dropped, as a file takes bytes that
//   nobody reads.
// - When the chain is given up before its stages have ended (the break, or an exception
//   on the main thread), every stage still running is stopped without a word.
// The main thread builds the chain: it starts a stage once the one before has written
// something or ended, so that no two stages ask their questions at the same time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "env/stage_pipe.h"
#include "platform/main_thread.h"

namespace qex {

class stage_chain {
 public:
  // Reads in, writes out; a status: below 0 for a failure (after the stage's message).
  using stage_body = std::function<int(std::FILE* in, std::FILE* out)>;
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // Installs the chain's message streams in place of the message stream and standard
  // error (restored at the end). Main thread; one chain at a time.
  stage_chain();
  // Stops the stages still running (see above), waits for their threads and puts the
  // streams back.
  ~stage_chain();
  stage_chain(const stage_chain&) = delete;
  stage_chain& operator=(const stage_chain&) = delete;

  // A new pipe, owned by the chain (it lives as long as the chain).
  [[nodiscard]] stage_pipe& new_pipe(std::size_t block_size = stage_pipe::BLOCK_SIZE,
                                     std::size_t block_count = stage_pipe::BLOCK_COUNT);

  // Where a stage reads or writes: the side of a pipe of this chain (closed by the chain
  // when the stage ends), or a stream the caller owns.
  struct end {
    std::FILE* stream = nullptr;
    stage_pipe* pipe = nullptr;
    static end of(std::FILE* f) { return {f, nullptr}; }
    static end of(stage_pipe& p) { return {nullptr, &p}; }
  };

  // Starts body on a worker thread. The stage's index (0 for the first).
  std::size_t start(stage_body body, end in, end out);
  // Runs body on the calling (main) thread to its end, once every stage before it has
  // ended: for a chain whose data is small, taken through its stages one after another
  // with no thread to start and nothing handed between threads. Its output pipe holds all
  // it writes (stage_pipe::grow_when_full). What it throws goes to the caller. The
  // stage's index.
  std::size_t run_here(stage_body body, end in, end out);

  // Inputs up to this size are taken through their stages with run_here where the
  // stages' output is bounded by their input: the pipes then hold a few times that.
  static constexpr std::uint64_t SMALL_INPUT = 64 * 1024;

  // Waits until stage i has written something into its output pipe, or has ended. Serves the
  // workers' questions and takes the break meanwhile.
  void wait_output(std::size_t i);
  // Waits until stage i has ended; its status.
  int wait(std::size_t i);
  // Waits until every stage has ended. The index of the first stage (in chain order)
  // that failed, or NONE.
  std::size_t wait_all();

  // Whether stage i has ended, and its status then.
  [[nodiscard]] bool ended(std::size_t i) const;
  [[nodiscard]] int status(std::size_t i) const;
  [[nodiscard]] std::size_t size() const;

  // ---- for the units the stages call ------------------------------------------------

  // Runs fn, a question to the user, for the calling stage: on a worker thread it runs on
  // the main thread (run_on_main_thread) once the messages held back of the stage and of
  // every stage before it have been shown; elsewhere at once. False when it did not run
  // (the chain was given up first).
  [[nodiscard]] static bool run_question(const std::function<void()>& fn);

  // A thread that works for the calling stage (its messages are the stage's), with the
  // break signals blocked.
  [[nodiscard]] static std::thread start_helper(std::function<void()> fn);

  struct stage;
  struct sequencer;
  // Where one of the chain's message streams hands its text.
  struct funnel {
    sequencer* seq = nullptr;
    std::FILE* real = nullptr;
  };

 private:
  void check_worker_exception();
  void give_up() noexcept;

  std::unique_ptr<sequencer> m_seq;
  std::vector<std::unique_ptr<stage_pipe>> m_pipes;
  std::vector<std::unique_ptr<stage>> m_stages;
  std::optional<main_thread_calls> m_calls;
  funnel m_funnels[2];
  std::FILE* m_real_error = nullptr;
  std::FILE* m_real_messages = nullptr;
  std::FILE* m_error_funnel = nullptr;
  std::FILE* m_message_funnel = nullptr;
};

}  // namespace qex
