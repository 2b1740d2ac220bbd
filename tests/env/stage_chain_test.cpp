#include "env/stage_chain.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "env/keyboard.h"
#include "platform/main_thread.h"
#include "platform/signals.h"
#include "support/pending_break.h"

namespace qex {
namespace {

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// The message stream and standard error go to one file for the test's life; text() is
// what was shown on either.
class captured_messages {
 public:
  captured_messages() : m_file(std::tmpfile()), m_saved(run.message_stream), m_saved_error(stderr) {
    run.message_stream = m_file.get();
    stderr = m_file.get();
  }
  ~captured_messages() {
    run.message_stream = m_saved;
    stderr = m_saved_error;
  }
  std::string text() {
    std::fflush(m_file.get());
    std::rewind(m_file.get());
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_file.get())) > 0) {
      s.append(buf, n);
    }
    return s;
  }

 private:
  file_ptr m_file;
  std::FILE* m_saved;
  std::FILE* m_saved_error;
};

// Copies in to out, changing every byte by delta.
int shift_bytes(std::FILE* in, std::FILE* out, int delta) {
  char buf[1000];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = static_cast<char>(buf[i] + delta);
    }
    if (std::fwrite(buf, 1, n, out) != n) {
      return -1;
    }
  }
  return std::ferror(in) != 0 ? -1 : 0;
}

std::string read_all(std::FILE* f) {
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    s.append(buf, n);
  }
  return s;
}

// Three stages between a file and a file, each on its own thread, give what the three
// steps give one after another, for sizes around the pipes' blocks.
TEST(StageChain, StagesTogetherGiveWhatTheyGiveOneAfterAnother) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, stage_pipe::BLOCK_SIZE - 1, stage_pipe::BLOCK_SIZE,
        stage_pipe::BLOCK_SIZE + 1, 5 * stage_pipe::BLOCK_SIZE + 17}) {
    SCOPED_TRACE(size);
    const std::string data = random_bytes(size, static_cast<std::uint32_t>(size));
    file_ptr in(std::tmpfile());
    file_ptr out(std::tmpfile());
    std::fwrite(data.data(), 1, data.size(), in.get());
    std::rewind(in.get());
    {
      stage_chain chain;
      stage_pipe& a = chain.new_pipe();
      stage_pipe& b = chain.new_pipe();
      const auto step = [](int delta) {
        return [delta](std::FILE* i, std::FILE* o) { return shift_bytes(i, o, delta); };
      };
      chain.start(step(1), stage_chain::end::of(in.get()), stage_chain::end::of(a));
      chain.start(step(2), stage_chain::end::of(a), stage_chain::end::of(b));
      chain.start(step(3), stage_chain::end::of(b), stage_chain::end::of(out.get()));
      EXPECT_EQ(chain.wait_all(), stage_chain::NONE);
    }
    std::rewind(out.get());
    std::string expected = data;
    for (char& c : expected) {
      c = static_cast<char>(c + 6);
    }
    EXPECT_TRUE(read_all(out.get()) == expected);
  }
}

// A chain's only stage runs on the calling thread: its result, status and messages are
// those of a stage on a worker; a failure is the chain's, and what it throws reaches
// the caller with the chain still sound to take apart.
TEST(StageChain, TheOnlyStageRunsOnTheCallingThread) {
  captured_messages shown;
  file_ptr in(std::tmpfile());
  file_ptr out(std::tmpfile());
  std::fputs("abc", in.get());
  std::rewind(in.get());
  {
    stage_chain chain;
    bool here = false;
    const std::size_t i = chain.run_here(
        [&](std::FILE* i, std::FILE* o) {
          here = on_main_thread();
          std::fputs("only stage\n", run.message_stream);
          return shift_bytes(i, o, 1);
        },
        stage_chain::end::of(in.get()), stage_chain::end::of(out.get()));
    EXPECT_TRUE(here);
    EXPECT_TRUE(chain.ended(i));
    EXPECT_EQ(chain.wait_all(), stage_chain::NONE);
  }
  std::rewind(out.get());
  EXPECT_EQ(read_all(out.get()), "bcd");
  EXPECT_EQ(shown.text(), "only stage\n");
  {
    stage_chain chain;
    const std::size_t i = chain.run_here([](std::FILE*, std::FILE*) { return -3; },
                                         stage_chain::end::of(static_cast<std::FILE*>(nullptr)),
                                         stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
    EXPECT_EQ(chain.wait_all(), i);
    EXPECT_EQ(chain.status(i), -3);
  }
  EXPECT_THROW(
      {
        stage_chain chain;
        stage_pipe& p = chain.new_pipe();
        (void)chain.run_here([](std::FILE*, std::FILE*) -> int { throw run_interrupted{}; },
                             stage_chain::end::of(static_cast<std::FILE*>(nullptr)),
                             stage_chain::end::of(p));
      },
      run_interrupted);
}

// Stages run one after another on the calling thread through a pipe that then holds all
// of the first one's output, far more than its ring: the second gets it all, and each
// stage's messages come in their order.
TEST(StageChain, StagesRunHereOneAfterAnotherPassTheirWholeOutput) {
  captured_messages shown;
  const std::string data = random_bytes(3 * 4096 * 4 + 5, 21);
  file_ptr in(std::tmpfile());
  file_ptr out(std::tmpfile());
  std::fwrite(data.data(), 1, data.size(), in.get());
  std::rewind(in.get());
  {
    stage_chain chain;
    stage_pipe& p = chain.new_pipe(4096, 2);
    (void)chain.run_here(
        [](std::FILE* i, std::FILE* o) {
          std::fputs("first\n", run.message_stream);
          return shift_bytes(i, o, 1);
        },
        stage_chain::end::of(in.get()), stage_chain::end::of(p));
    (void)chain.run_here(
        [](std::FILE* i, std::FILE* o) {
          std::fputs("second\n", stderr);
          return shift_bytes(i, o, 2);
        },
        stage_chain::end::of(p), stage_chain::end::of(out.get()));
    EXPECT_EQ(chain.wait_all(), stage_chain::NONE);
  }
  std::rewind(out.get());
  std::string expected = data;
  for (char& c : expected) {
    c = static_cast<char>(c + 3);
  }
  EXPECT_TRUE(read_all(out.get()) == expected);
  EXPECT_EQ(shown.text(), "first\nsecond\n");
}

// A stage's messages wait for the stages before it to end: the order is the one of the
// stages run one after another, not the one in which they happened.
TEST(StageChain, MessagesComeInTheOrderOfTheStages) {
  captured_messages shown;
  std::promise<void> second_spoke;
  {
    stage_chain chain;
    stage_pipe& p = chain.new_pipe();
    chain.start(
        [&](std::FILE*, std::FILE* out) {
          std::fputs("first starts\n", run.message_stream);
          std::fputc('x', out);
          std::fflush(out);
          second_spoke.get_future().wait();
          std::fputs("first ends\n", stderr);
          return 0;
        },
        stage_chain::end::of(static_cast<std::FILE*>(nullptr)), stage_chain::end::of(p));
    chain.start(
        [&](std::FILE* in, std::FILE*) {
          std::fputs("second speaks\n", run.message_stream);
          second_spoke.set_value();
          (void)read_all(in);
          std::fputs("second ends\n", run.message_stream);
          return 0;
        },
        stage_chain::end::of(p), stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
    EXPECT_EQ(chain.wait_all(), stage_chain::NONE);
  }
  EXPECT_EQ(shown.text(), "first starts\nfirst ends\nsecond speaks\nsecond ends\n");
}

// A stage that fails stops the stages after it, which say nothing more; the stages
// before it run to their end, what they write dropped, and their messages come first.
TEST(StageChain, AFailedStageStopsTheStagesAfterIt) {
  captured_messages shown;
  const std::string data = random_bytes(20 * stage_pipe::BLOCK_SIZE, 1);
  std::atomic<bool> upstream_wrote_all{false};
  std::atomic<int> downstream_result{0};
  std::size_t failed;
  {
    stage_chain chain;
    stage_pipe& a = chain.new_pipe();
    stage_pipe& b = chain.new_pipe();
    chain.start(
        [&](std::FILE*, std::FILE* out) {
          const bool all = std::fwrite(data.data(), 1, data.size(), out) == data.size();
          upstream_wrote_all = all && std::fflush(out) == 0;
          std::fputs("upstream ends\n", run.message_stream);
          return 0;
        },
        stage_chain::end::of(static_cast<std::FILE*>(nullptr)), stage_chain::end::of(a));
    chain.start(
        [&](std::FILE* in, std::FILE* out) {
          char buf[100];
          (void)std::fread(buf, 1, sizeof buf, in);
          std::fwrite(buf, 1, sizeof buf, out);
          std::fflush(out);
          std::fputs("middle fails\n", run.message_stream);
          return -1;
        },
        stage_chain::end::of(a), stage_chain::end::of(b));
    chain.start(
        [&](std::FILE* in, std::FILE*) {
          std::fputs("downstream starts\n", run.message_stream);
          const std::string got = read_all(in);
          downstream_result = std::ferror(in) != 0 ? -1 : 1;
          std::fputs("downstream ends\n", run.message_stream);
          return downstream_result.load();
        },
        stage_chain::end::of(b), stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
    failed = chain.wait_all();
    EXPECT_EQ(chain.status(0), 0);
    EXPECT_EQ(chain.status(1), -1);
  }
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(upstream_wrote_all);
  EXPECT_EQ(downstream_result, -1);
  EXPECT_EQ(shown.text(), "upstream ends\nmiddle fails\n");
}

// A producer that fails half-way ends its consumer with a read error, not with the end of
// the data, and the consumer's messages are not shown.
TEST(StageChain, AFailedProducerIsNoEndOfTheData) {
  captured_messages shown;
  {
    stage_chain chain;
    stage_pipe& p = chain.new_pipe();
    chain.start(
        [&](std::FILE*, std::FILE* out) {
          const std::string half = random_bytes(3 * stage_pipe::BLOCK_SIZE, 2);
          std::fwrite(half.data(), 1, half.size(), out);
          std::fputs("read error\n", run.message_stream);
          return -1;
        },
        stage_chain::end::of(static_cast<std::FILE*>(nullptr)), stage_chain::end::of(p));
    chain.start(
        [&](std::FILE* in, std::FILE*) {
          (void)read_all(in);
          std::fputs(std::ferror(in) != 0 ? "consumer: error\n" : "consumer: end\n",
                     run.message_stream);
          return std::ferror(in) != 0 ? -1 : 0;
        },
        stage_chain::end::of(p), stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
    EXPECT_EQ(chain.wait_all(), 0u);
    EXPECT_EQ(chain.status(1), -1);
  }
  EXPECT_EQ(shown.text(), "read error\n");
}

// A stage's question is asked on the main thread, after what the stages before it and
// the stage itself have to say.
TEST(StageChain, QuestionsAreAskedOnTheMainThreadInTheirPlace) {
  captured_messages shown;
  std::promise<void> asked;
  bool on_main = false;
  {
    stage_chain chain;
    stage_pipe& p = chain.new_pipe();
    chain.start(
        [&](std::FILE*, std::FILE* out) {
          std::fputs("first\n", run.message_stream);
          std::fputc('x', out);
          std::fflush(out);
          asked.get_future().wait();  // still running when the question comes
          return 0;
        },
        stage_chain::end::of(static_cast<std::FILE*>(nullptr)), stage_chain::end::of(p));
    chain.wait_output(0);
    chain.start(
        [&](std::FILE* in, std::FILE*) {
          std::fputs("Answer? ", run.message_stream);
          const bool ran = stage_chain::run_question([&] {
            on_main = on_main_thread();
            std::fputs("[asked]", run.message_stream);
          });
          asked.set_value();
          std::fputs(ran ? " answered\n" : " refused\n", run.message_stream);
          (void)read_all(in);
          return 0;
        },
        stage_chain::end::of(p), stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
    EXPECT_EQ(chain.wait_all(), stage_chain::NONE);
  }
  EXPECT_TRUE(on_main);
  EXPECT_EQ(shown.text(), "first\nAnswer? [asked] answered\n");
}

// A chain given up while its stages wait (a producer ahead of a consumer that never
// reads) stops them all: the destructor returns, and nothing more of theirs is shown.
TEST(StageChain, GivingUpStopsStagesThatWait) {
  captured_messages shown;
  {
    stage_chain chain;
    stage_pipe& p = chain.new_pipe(4096, 2);
    chain.start(
        [&](std::FILE*, std::FILE* out) {
          const std::string block(4096, 'x');
          while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
          }
          std::fputs("producer stopped\n", run.message_stream);
          return -1;
        },
        stage_chain::end::of(static_cast<std::FILE*>(nullptr)), stage_chain::end::of(p));
    chain.wait_output(0);
  }
  EXPECT_EQ(shown.text(), "");
}

// In a child: the break handler installed, body run; 0 when body ended by
// run_interrupted, 1 when it returned, 2 otherwise.
int in_child_with_break_handler(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    run.message_stream = std::fopen("/dev/null", "w");
    install_break_handler();
    int result = 2;
    try {
      body();
      result = 1;
    } catch (const run_interrupted&) {
      result = 0;
    } catch (...) {
    }
    std::_Exit(result);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// The user's break (SIGINT, sent while a producer and a consumer both run) is taken on
// the main thread: its wait ends with run_interrupted, and the stages are stopped and
// joined on the way out (the child would hang otherwise). Their own looks at the break
// request (check_break in their loops) never end them by an exception.
TEST(StageChain, ABreakWhileStagesRunIsTakenOnTheMainThread) {
  EXPECT_EQ(in_child_with_break_handler([] {
              stage_chain chain;
              stage_pipe& p = chain.new_pipe();
              const auto endless = [](std::FILE*, std::FILE* out) {
                const std::string block(1000, 'y');
                for (;;) {
                  check_break();
                  if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) {
                    return -1;
                  }
                }
              };
              const auto reader = [](std::FILE* in, std::FILE*) {
                char buf[1000];
                std::size_t total = 0;
                while (std::fread(buf, 1, sizeof buf, in) == sizeof buf) {
                  check_break();
                  total += sizeof buf;
                  if (total == 4000 * sizeof buf) {
                    ::kill(::getpid(), SIGINT);  // the main thread alone takes it
                  }
                }
                return 0;
              };
              chain.start(endless, stage_chain::end::of(static_cast<std::FILE*>(nullptr)),
                          stage_chain::end::of(p));
              chain.start(reader, stage_chain::end::of(p),
                          stage_chain::end::of(static_cast<std::FILE*>(nullptr)));
              (void)chain.wait_all();
            }),
            0);
}

// A worker's look at the break request returns, whatever is pending: only the main
// thread ends the run.
TEST(StageChain, AWorkerNeverTakesTheBreak) {
  EXPECT_EQ(test::with_break_pending([] {
              std::atomic<bool> returned{false};
              std::thread t = start_worker_thread([&] {
                check_break();
                returned = true;
              });
              t.join();
              if (!returned) {
                std::abort();
              }
              check_break();  // the request is still pending here
            }),
            test::BREAK_ENDED_IT);
}

// A line asked for on a worker thread while the main thread takes no calls is refused:
// an empty line, and nothing left in the buffer.
TEST(StageChain, AKeyboardLineNobodyCanAskForIsEmpty) {
  char buf[16] = "left over";
  int n = -1;
  std::thread t = start_worker_thread([&] { n = read_keyboard_line(buf, 15, false); });
  t.join();  // no chain: the main thread takes no calls
  EXPECT_EQ(n, 0);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
}  // namespace qex
