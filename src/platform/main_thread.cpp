#include "platform/main_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/signals.h"

namespace qex {

namespace {

// Initialised before main runs, on the thread that runs it.
const std::thread::id main_thread_id = std::this_thread::get_id();

thread_local const std::atomic<bool>* stop_flag = nullptr;

// Long enough to cost nothing while the main thread waits, short enough that a break
// that arrives meanwhile is taken at once.
constexpr auto SERVE_WAIT = std::chrono::milliseconds(10);

enum class call_state { WAITING, RAN, REFUSED };

struct call_request {
  const std::function<void()>* fn;
  call_state state = call_state::WAITING;
};

struct call_queue {
  std::mutex mutex;
  std::condition_variable main_wait;    // the main thread waits here for calls and news
  std::condition_variable worker_wait;  // workers wait here for their calls to be run
  std::deque<call_request*> waiting;
  bool open = false;
  bool woken = false;
};

call_queue& queue() {
  static call_queue q;
  return q;
}

// What the frames of a worker left on its stack is cleared when it ends: the stack stays
// mapped after the thread ends (the C library keeps it for the next thread), and the deep
// calls of a stage (a codec's, a digest's) leave plaintext there.

constexpr std::size_t NEAR_FRAMES = 64 * 1024;

// The pages of this thread's stack below limit that were ever written (the rest hold
// nothing), cleared.
__attribute__((noinline)) void clear_stack_pages_below(std::uintptr_t limit) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return;
  }
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(low);
  const std::uintptr_t end = limit & ~(page - 1);
  if (end <= begin) {
    return;
  }
  std::vector<unsigned char> resident((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) {
    return;
  }
  for (std::size_t i = 0; i < resident.size(); ++i) {
    if ((resident[i] & 1) != 0) {
      explicit_bzero(reinterpret_cast<void*>(begin + i * page), page);
    }
  }
}

// The stack just below the caller's frame, cleared by a frame that covers it.
__attribute__((noinline)) void clear_near_frames() noexcept {
  unsigned char area[NEAR_FRAMES];
  explicit_bzero(area, sizeof area);
}

// Everything below the caller's frame: the deep part page by page (from a frame near the
// top, far above the pages it clears), then the part just below the caller.
__attribute__((noinline)) void wipe_thread_stack() noexcept {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  clear_stack_pages_below(here - NEAR_FRAMES);
  clear_near_frames();
}

}  // namespace

bool on_main_thread() noexcept {
  return std::this_thread::get_id() == main_thread_id;
}

bool run_on_main_thread(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  call_queue& q = queue();
  call_request request{&fn};
  std::unique_lock<std::mutex> lock(q.mutex);
  if (!q.open) {
    return false;
  }
  q.waiting.push_back(&request);
  q.main_wait.notify_all();
  q.worker_wait.wait(lock, [&] { return request.state != call_state::WAITING; });
  return request.state == call_state::RAN;
}

void wake_main_thread() noexcept {
  call_queue& q = queue();
  {
    const std::lock_guard<std::mutex> lock(q.mutex);
    q.woken = true;
  }
  q.main_wait.notify_all();
}

main_thread_calls::main_thread_calls() {
  call_queue& q = queue();
  const std::lock_guard<std::mutex> lock(q.mutex);
  q.open = true;
}

main_thread_calls::~main_thread_calls() {
  call_queue& q = queue();
  {
    const std::lock_guard<std::mutex> lock(q.mutex);
    q.open = false;
    for (call_request* r : q.waiting) {
      r->state = call_state::REFUSED;
    }
    q.waiting.clear();
  }
  q.worker_wait.notify_all();
}

void serve_main_thread() {
  call_queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  while (!q.waiting.empty()) {
    call_request* r = q.waiting.front();
    q.waiting.pop_front();
    lock.unlock();
    try {
      (*r->fn)();
    } catch (...) {
      lock.lock();
      r->state = call_state::REFUSED;
      q.worker_wait.notify_all();
      throw;
    }
    lock.lock();
    r->state = call_state::RAN;
    q.worker_wait.notify_all();
  }
  lock.unlock();
  check_break();
  lock.lock();
  if (!q.woken) {
    q.main_wait.wait_for(lock, SERVE_WAIT, [&] { return q.woken || !q.waiting.empty(); });
  }
  q.woken = false;
}

void set_worker_stop_flag(const std::atomic<bool>* flag) noexcept {
  stop_flag = flag;
}

const std::atomic<bool>* worker_stop_flag() noexcept {
  return stop_flag;
}

unsigned available_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<unsigned>(n);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::thread start_worker_thread(std::function<void()> fn) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaddset(&block, s);
  }
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct restore_mask {
    sigset_t* old;
    ~restore_mask() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread([fn = std::move(fn), inherited = stop_flag] {
    stop_flag = inherited;
    struct clear_stack {
      ~clear_stack() { wipe_thread_stack(); }
    } on_the_way_out;
    fn();
  });
}

}  // namespace qex
