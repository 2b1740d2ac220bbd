#include "platform/job_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <variant>
#include <vector>

namespace qex {
namespace {

// A job that finishes only after the job behind it in its group has finished, so that
// each group of jobs finishes last to first.
struct chained_job {
  int input = 0;
  int output = 0;
  int runs = 0;
  const chained_job* behind = nullptr;  // finishes before this one
  std::atomic<bool> finished{false};
  unsigned finished_as = 0;  // the how-manyeth job to finish
};

// Each job is run exactly once per submission and waited for by itself: the caller waits
// in submission order while every group of jobs finishes in reverse, and the jobs are
// handed over again once they have been waited for, as the chunked kernels reuse theirs.
TEST(JobPool, EveryJobRunsOnceAndIsWaitedForItselfWhileFinishingOutOfOrder) {
  constexpr unsigned WORKERS = 4;
  constexpr std::size_t GROUPS = 8;
  std::vector<chained_job> jobs(WORKERS * GROUPS);
  std::atomic<unsigned> finishing{0};
  job_pool<chained_job> pool(WORKERS, [&](std::monostate&, chained_job& job) {
    if (job.behind != nullptr) {
      job.behind->finished.wait(false);
    }
    job.output = job.input * 3 + 1;
    ++job.runs;
    job.finished_as = finishing++;
    job.finished = true;
    job.finished.notify_all();
  });
  ASSERT_EQ(pool.size(), WORKERS);
  // A group holds no more jobs than there are workers: the waits in it always resolve.
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    jobs[k].behind = k % WORKERS == WORKERS - 1 ? nullptr : &jobs[k + 1];
  }
  for (const int round : {1, 2}) {
    SCOPED_TRACE(round);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      jobs[k].input = round * 1000 + static_cast<int>(k);
      jobs[k].finished = false;
    }
    for (chained_job& job : jobs) {
      pool.submit(job);
    }
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      pool.wait(jobs[k]);
      ASSERT_TRUE(jobs[k].finished) << "job " << k << " waited for before it finished";
      EXPECT_EQ(jobs[k].output, (round * 1000 + static_cast<int>(k)) * 3 + 1);
      EXPECT_EQ(jobs[k].runs, round);
    }
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (jobs[k].behind != nullptr) {
        EXPECT_GT(jobs[k].finished_as, jobs[k].behind->finished_as) << "job " << k;
      }
    }
  }
}

std::atomic<int> states_made{0};
std::atomic<int> states_gone_on_their_thread{0};

// Knows the thread it was made on and counts the jobs run with it.
struct thread_state {
  thread_state() : owner(std::this_thread::get_id()) { ++states_made; }
  thread_state(const thread_state&) = delete;
  thread_state& operator=(const thread_state&) = delete;
  ~thread_state() {
    if (std::this_thread::get_id() == owner) {
      ++states_gone_on_their_thread;
    }
  }
  std::thread::id owner;
  int jobs = 0;
};

struct state_job {
  const thread_state* state = nullptr;
  std::thread::id state_owner;
  std::thread::id ran_on;
  bool break_blocked = false;
};

// Every worker makes its state once, on its own thread, and runs all its jobs with it;
// the state goes on that thread too. The workers run with the break signals blocked.
TEST(JobPool, EachWorkerKeepsOneStateMadeOnItsOwnThread) {
  constexpr unsigned WORKERS = 4;
  constexpr std::size_t JOBS = 200;
  states_made = 0;
  states_gone_on_their_thread = 0;
  std::vector<state_job> jobs(JOBS);
  {
    job_pool<state_job, thread_state> pool(WORKERS, [](thread_state& state, state_job& job) {
      ++state.jobs;
      job.state = &state;
      job.state_owner = state.owner;
      job.ran_on = std::this_thread::get_id();
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      job.break_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    });
    ASSERT_EQ(pool.size(), WORKERS);
    for (state_job& job : jobs) {
      pool.submit(job);
    }
    for (const state_job& job : jobs) {
      pool.wait(job);
    }
    std::set<const thread_state*> states;
    std::set<std::thread::id> owners;
    int counted = 0;
    for (const state_job& job : jobs) {
      EXPECT_EQ(job.state_owner, job.ran_on);
      EXPECT_NE(job.ran_on, std::this_thread::get_id());
      EXPECT_TRUE(job.break_blocked);
      if (states.insert(job.state).second) {
        owners.insert(job.state_owner);
        counted += job.state->jobs;
      }
    }
    EXPECT_LE(states.size(), WORKERS);
    EXPECT_EQ(owners.size(), states.size()) << "two workers shared a state";
    EXPECT_EQ(counted, static_cast<int>(JOBS)) << "a job ran with a state other than its own";
  }
  EXPECT_EQ(states_made, static_cast<int>(WORKERS));
  EXPECT_EQ(states_gone_on_their_thread, static_cast<int>(WORKERS));
}

struct counted_job {
  std::atomic<int> runs{0};
};

// Destroying the pool with jobs still queued waits for the one running, drops the rest
// without running them, and leaves nothing that touches the jobs once it has returned
// (they are freed at once after it, which the sanitizer build watches).
TEST(JobPool, DestroyingDropsTheQueuedJobsAndFinishesTheRunningOne) {
  // Queued jobs that take 20 s to get through, far longer than the destructor can take to
  // take hold however busy the machine: a pool that ran them all is seen, and a sound one
  // runs one more at most.
  constexpr std::size_t QUEUED = 2000;
  auto jobs = std::make_unique<std::vector<counted_job>>(QUEUED + 1);
  counted_job* const first = jobs->data();
  std::latch first_started(1);
  std::latch leaving(1);
  std::atomic<bool> first_finished{false};
  auto pool = std::make_unique<job_pool<counted_job>>(1, [&](std::monostate&, counted_job& job) {
    ++job.runs;
    if (&job == first) {
      first_started.count_down();
      leaving.wait();
      first_finished = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_EQ(pool->size(), 1u);
  for (counted_job& job : *jobs) {
    pool->submit(job);
  }
  first_started.wait();
  leaving.count_down();
  pool.reset();
  EXPECT_TRUE(first_finished) << "the running job was not waited for";
  std::size_t ran = 0;
  for (const counted_job& job : *jobs) {
    EXPECT_LE(job.runs, 1);
    ran += static_cast<std::size_t>(job.runs);
  }
  EXPECT_LT(ran, jobs->size()) << "the queued jobs were all run";
  jobs.reset();
}

#ifndef __SANITIZE_ADDRESS__
// Pages of address space the process has mapped.
long mapped_pages() {
  std::ifstream statm("/proc/self/statm");
  long pages = -1;
  statm >> pages;
  return pages;
}
#endif

// A pool asked for no worker has none. One whose threads cannot all be had (a child
// process whose address space has no room left for a new thread's stack) runs with those
// it got, none at all when no stack of an ended thread is kept for reuse, and still does
// its jobs and goes away cleanly.
TEST(JobPool, RunsWithTheWorkersItCouldHaveNoneIncluded) {
  const auto count = [](std::monostate&, int& job) { ++job; };
  {
    job_pool<int> pool(0, count);
    EXPECT_EQ(pool.size(), 0u);
  }
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's own mappings leave no room to bound the address space";
#else
  constexpr unsigned ASKED = 64;  // far more stacks than the C library keeps for reuse
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Room for the pool's own bookkeeping, none for a stack (8 MiB unless set otherwise).
    const long pages = mapped_pages();
    const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (512 << 10));
    const rlimit bound{limit, limit};
    if (pages < 0 || ::setrlimit(RLIMIT_AS, &bound) != 0) {
      ::_exit(3);
    }
    int result = 2;
    try {
      std::vector<int> jobs(8, 0);
      job_pool<int> pool(ASKED, count);
      result = pool.size() < ASKED ? 0 : 1;
      if (pool.size() == 0) {
        jobs.clear();
      }
      for (int& job : jobs) {
        pool.submit(job);
      }
      for (const int& job : jobs) {
        pool.wait(job);
        result = job == 1 ? result : 4;
      }
    } catch (...) {
      result = 2;
    }
    ::_exit(result);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: every thread was started anyway; 2: the pool threw; 3: no bound could be set; "
         "4: a job was not run once";
#endif
}

}  // namespace
}  // namespace qex
