#pragma once
// A pool of worker threads that run the jobs handed to them, each worker with a state of
// its own, made on its thread when it starts and kept for its life (a codec stream, say).
// The kernels that cut a long stream into chunks hand each chunk over as a job and take
// the results back in their own order.

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/main_thread.h"

namespace qex {

// The workers are started with start_worker_thread (the break signals blocked, their
// stacks cleared when they end). When fewer threads than asked for can be had the pool
// runs with those; size() 0 means none could be, and the caller does the work itself.
//
// Jobs belong to the caller, and the pool keeps no record in them: it holds a pointer to
// each job from submit until the job has been run. A submitted job must stay alive and
// untouched by the caller until wait for it has returned or the pool is gone (declare the
// jobs before the pool), and is submitted again only after wait for it returned.
// run(state, job) is called on a worker with no lock held, for one job at a time on each
// worker's own state; it must not throw (an exception out of a worker ends the program).
// What run wrote to the job is seen by the caller once wait(job) has returned.
//
// The destructor drops the jobs still queued (they are not run: a caller destroys the
// pool on its way out), waits for those running and joins the workers, so that no path
// out of the caller, an exception included, leaves a thread behind or a worker on a job
// that is gone. WorkerState is default-constructible; it is destroyed on its own thread.
template <class Job, class WorkerState = std::monostate>
class job_pool {
 public:
  using run_function = std::function<void(WorkerState&, Job&)>;

  job_pool(unsigned workers, run_function run)
      : m_run(std::move(run)), m_running(workers, nullptr) {
    // Room for every thread first: a started thread is never dropped unjoined.
    m_threads.reserve(workers);
    try {
      for (unsigned i = 0; i < workers; ++i) {
        m_threads.push_back(start_worker_thread([this, i] { work(i); }));
      }
    } catch (const std::system_error&) {
      // Fewer threads than asked for still do the work; none leaves it to the caller.
    } catch (...) {
      shut_down();
      throw;
    }
  }
  job_pool(const job_pool&) = delete;
  job_pool& operator=(const job_pool&) = delete;
  ~job_pool() { shut_down(); }

  // The threads started (0 when none could be).
  [[nodiscard]] std::size_t size() const noexcept { return m_threads.size(); }

  // Queues job for the next free worker. Only on a pool with workers (size() > 0).
  void submit(Job& job) {
    assert(!m_threads.empty());
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(&job);
    }
    m_work.notify_one();
  }

  // Returns once job has been run (at once for a job that is not queued or running).
  void wait(const Job& job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] { return !pending(job); });
  }

 private:
  bool pending(const Job& job) const {
    return std::find(m_queue.begin(), m_queue.end(), &job) != m_queue.end() ||
           std::find(m_running.begin(), m_running.end(), &job) != m_running.end();
  }

  void work(std::size_t slot) {
    WorkerState state{};
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      if (m_stop) {
        return;
      }
      Job* job = m_queue.front();
      m_queue.pop_front();
      m_running[slot] = job;
      lock.unlock();
      m_run(state, *job);
      lock.lock();
      m_running[slot] = nullptr;
      m_done.notify_all();
    }
  }

  void shut_down() noexcept {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
      m_queue.clear();
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) {
      t.join();
    }
  }

  const run_function m_run;
  std::mutex m_mutex;
  std::condition_variable m_work;  // a job queued, or the pool stopping
  std::condition_variable m_done;  // a job run
  std::deque<Job*> m_queue;
  std::vector<const Job*> m_running;  // one slot a worker: the job it runs, or null
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace qex
