/*
 * Runs stage bodies on worker threads, or in turn on the main thread, and puts what they print
 * into chain order. While a chain exists, stderr and run.message_stream lead to funnel_write,
 * which finds the writing stage in the thread-local current and has the sequencer print the text
 * or hold it. The sequencer's mutex guards the logs and changes to m_stages. A stage that ends
 * marks its log done, which moves live on and releases held text, while the main thread loops in
 * the wait functions.
 */
#include "env/stage_chain.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "base/process_state.h"
#include "platform/signals.h"

namespace qex {

// The messages of the stages, shown in chain order.
struct stage_chain::sequencer {
  // Writes in a row to the same stream are joined and a change of stream starts a new piece:
  // writes to A, A, B, A give three pieces, shown in that order.
  struct held_text {
    std::FILE* to;
    std::string text;
  };
  struct log {
    std::vector<held_text> held;
    bool done = false;
    bool silenced = false;  // stopped: nothing of it is shown any more
    int status = 0;
  };

  std::mutex mutex;
  std::vector<log> logs;
  std::size_t live = 0;    // every stage before it has ended: its messages go out at once
  std::size_t opened = 0;  // a question opened the stages below it: theirs go out at once
  std::exception_ptr worker_exception;

  // Caller holds the mutex. What is shown is flushed at once: a stage's own flush went to
  // the chain's stream, which has nothing to flush.
  static void put(std::FILE* to, const char* text, std::size_t size) {
    std::fwrite(text, 1, size, to);
    std::fflush(to);
  }
  void show(log& l) {
    for (const held_text& h : l.held) {
      put(h.to, h.text.data(), h.text.size());
    }
    l.held.clear();
  }
  // Caller holds the mutex. Passes the stages that have ended and shows what they held, up to and
  // including the first still running. With 0 and 1 ended and 2 and 3 running, live goes from 0 to
  // 2: stage 2's text is shown, stage 3's stays held.
  void advance() {
    while (live < logs.size()) {
      if (!logs[live].silenced) {
        show(logs[live]);
      }
      if (!logs[live].done) {
        break;
      }
      ++live;
    }
  }
  // Caller holds the mutex. When a stage may print directly, advance or run_question has already
  // shown what it held, so new text cannot overtake old.
  void write(std::size_t index, std::FILE* to, const char* text, std::size_t size) {
    log& l = logs[index];
    if (l.silenced) {
      return;
    }
    if (index <= live || index < opened) {
      put(to, text, size);
      return;
    }
    if (l.held.empty() || l.held.back().to != to) {
      l.held.push_back({to, std::string()});
    }
    l.held.back().text.append(text, size);
  }
};

// Held by pointer in m_stages, so the worker's raw pointer stays good when later stages make the
// vector grow.
struct stage_chain::stage {
  std::size_t index = 0;
  stage_body body;
  end in;
  end out;
  std::thread thread;
  std::atomic<bool> stop{false};  // its work was given up
};

namespace {

// The stage a thread works for.
struct stage_context {
  stage_chain* chain = nullptr;
  stage_chain::sequencer* seq = nullptr;
  std::size_t index = stage_chain::NONE;
};

thread_local stage_context current;

ssize_t funnel_write(void* cookie, const char* buf, std::size_t size) {
  const auto* f = static_cast<const stage_chain::funnel*>(cookie);
  const std::lock_guard<std::mutex> lock(f->seq->mutex);
  if (break_requested() && current.seq == f->seq && !on_main_thread()) {
    return static_cast<ssize_t>(size);  // the main thread's "Stopped" is the last word
  }
  if (current.seq != f->seq || current.index == stage_chain::NONE) {
    stage_chain::sequencer::put(f->real, buf, size);
  } else {
    f->seq->write(current.index, f->real, buf, size);
  }
  return static_cast<ssize_t>(size);
}

// An unbuffered stream that hands what is written to it to the sequencer; f outlives it.
std::FILE* open_funnel(stage_chain::funnel& f) {
  cookie_io_functions_t io{};
  io.write = funnel_write;
  std::FILE* stream = ::fopencookie(&f, "w", io);
  if (stream == nullptr) {
    throw std::bad_alloc();
  }
  // Without a buffer each write reaches funnel_write on the thread that made it, so current names
  // the right stage; a shared buffer could let one stage flush another's text.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

std::FILE* stream_of(const stage_chain::end& e, bool reading) {
  if (e.pipe != nullptr) {
    return reading ? e.pipe->reader() : e.pipe->writer();
  }
  return e.stream;
}

}  // namespace

stage_chain::stage_chain() : m_seq(std::make_unique<sequencer>()) {
  assert(on_main_thread());
  m_calls.emplace();
  m_real_error = stderr;
  m_real_messages = run.message_stream;
  std::fflush(m_real_error);
  std::fflush(m_real_messages);
  m_funnels[0] = {m_seq.get(), m_real_error};
  m_funnels[1] = {m_seq.get(), m_real_messages};
  m_error_funnel = open_funnel(m_funnels[0]);
  if (m_real_messages == m_real_error) {
    m_message_funnel = m_error_funnel;
  } else {
    // A constructor that throws gets no destructor call, so the first funnel is closed here;
    // stderr has not been replaced yet.
    try {
      m_message_funnel = open_funnel(m_funnels[1]);
    } catch (...) {
      std::fclose(m_error_funnel);
      throw;
    }
  }
  // The C library's standard error is a variable of its own, which may be set.
  stderr = m_error_funnel;
  run.message_stream = m_message_funnel;
}

// The order matters: failing the pipes and refusing the questions lets blocked threads return, so
// that they can be joined. The real streams come back and the funnels are closed after that, since
// a worker may print until it is joined.
stage_chain::~stage_chain() {
  give_up();
  m_calls.reset();  // a question still waiting is refused
  for (auto& s : m_stages) {
    if (s->thread.joinable()) {
      s->thread.join();
    }
  }
  stderr = m_real_error;
  run.message_stream = m_real_messages;
  if (m_message_funnel != m_error_funnel) {
    std::fclose(m_message_funnel);
  }
  std::fclose(m_error_funnel);
}

void stage_chain::give_up() noexcept {
  {
    const std::lock_guard<std::mutex> lock(m_seq->mutex);
    for (std::size_t k = 0; k < m_seq->logs.size(); ++k) {
      auto& l = m_seq->logs[k];
      if (!l.done) {
        l.silenced = true;
        l.held.clear();
        m_stages[k]->stop = true;
      }
    }
  }
  for (auto& p : m_pipes) {
    p->fail();
  }
}

stage_pipe& stage_chain::new_pipe(std::size_t block_size, std::size_t block_count) {
  m_pipes.push_back(std::make_unique<stage_pipe>(block_size, block_count));
  return *m_pipes.back();
}

std::size_t stage_chain::start(stage_body body, end in, end out) {
  auto s = std::make_unique<stage>();
  stage* raw = s.get();
  {
    const std::lock_guard<std::mutex> lock(m_seq->mutex);
    s->index = m_stages.size();
    s->body = std::move(body);
    s->in = in;
    s->out = out;
    m_seq->logs.emplace_back();
    m_stages.push_back(std::move(s));
    m_seq->advance();
  }
  sequencer* seq = m_seq.get();
  const auto ended_with = [this, seq, raw](int status) {
    const std::lock_guard<std::mutex> lock(seq->mutex);
    sequencer::log& l = seq->logs[raw->index];
    l.done = true;
    l.status = status;
    // The later stages are silenced before advance runs below; otherwise live would move past this
    // stage and show their held text. If stage 1 of four fails, 2 and 3 are stopped and 0 is left
    // running.
    if (status < 0 && !l.silenced) {
      // Its output goes nowhere, and the stages after it never were.
      if (raw->out.pipe != nullptr) {
        raw->out.pipe->fail();
      }
      for (std::size_t k = raw->index + 1; k < m_stages.size(); ++k) {
        seq->logs[k].silenced = true;
        seq->logs[k].held.clear();
        m_stages[k]->stop = true;
        for (const end* e : {&m_stages[k]->in, &m_stages[k]->out}) {
          if (e->pipe != nullptr) {
            e->pipe->fail();
          }
        }
      }
    }
    seq->advance();
  };
  raw->thread = start_worker_thread([this, seq, raw, ended_with] {
    current = {this, seq, raw->index};
    set_worker_stop_flag(&raw->stop);
    int status = -1;
    try {
      status = raw->body(stream_of(raw->in, true), stream_of(raw->out, false));
    } catch (...) {
      const std::lock_guard<std::mutex> lock(seq->mutex);
      if (!seq->worker_exception) {
        seq->worker_exception = std::current_exception();
      }
      status = -1;
    }
    // A failure is recorded before the pipes are closed, so that the next stage finds a failed
    // pipe and not a clean end of data. A success is recorded after closing, when the last
    // buffered output has been handed to the pipe.
    if (status < 0) {
      ended_with(status);
    }
    if (raw->in.pipe != nullptr) {
      raw->in.pipe->close_reader();
    }
    if (raw->out.pipe != nullptr) {
      (void)raw->out.pipe->close_writer();
    }
    if (status >= 0) {
      ended_with(status);
    }
    current = {};
    wake_main_thread();
  });
  return raw->index;
}

std::size_t stage_chain::run_here(stage_body body, end in, end out) {
  assert(on_main_thread());
  std::size_t index = 0;
  {
    const std::lock_guard<std::mutex> lock(m_seq->mutex);
    // Every stage before it has ended: its messages go out as they come.
    assert(std::all_of(m_seq->logs.begin(), m_seq->logs.end(),
                       [](const sequencer::log& l) { return l.done; }));
    auto s = std::make_unique<stage>();
    s->index = index = m_stages.size();
    s->in = in;
    s->out = out;
    m_seq->logs.emplace_back();
    m_stages.push_back(std::move(s));
    m_seq->advance();
  }
  if (out.pipe != nullptr) {
    out.pipe->grow_when_full();  // nobody reads it until the stage has ended
  }
  // The main thread has no stage context here, so funnel_write prints its messages directly. If
  // body throws, the log stays not done and give_up silences it.
  const int status = body(stream_of(in, true), stream_of(out, false));
  if (in.pipe != nullptr) {
    in.pipe->close_reader();
  }
  if (out.pipe != nullptr) {
    if (status < 0) {
      out.pipe->fail();
    } else {
      (void)out.pipe->close_writer();
    }
  }
  const std::lock_guard<std::mutex> lock(m_seq->mutex);
  m_seq->logs[index].done = true;
  m_seq->logs[index].status = status;
  m_seq->advance();
  return index;
}

void stage_chain::check_worker_exception() {
  std::exception_ptr e;
  {
    const std::lock_guard<std::mutex> lock(m_seq->mutex);
    e = std::exchange(m_seq->worker_exception, nullptr);
  }
  if (e) {
    std::rethrow_exception(e);
  }
}

bool stage_chain::ended(std::size_t i) const {
  const std::lock_guard<std::mutex> lock(m_seq->mutex);
  return m_seq->logs.at(i).done;
}

// Also 0 while the stage is still running, so ask ended first to tell that from success.
int stage_chain::status(std::size_t i) const {
  const std::lock_guard<std::mutex> lock(m_seq->mutex);
  return m_seq->logs.at(i).status;
}

std::size_t stage_chain::size() const {
  const std::lock_guard<std::mutex> lock(m_seq->mutex);
  return m_stages.size();
}

void stage_chain::wait_output(std::size_t i) {
  for (;;) {
    check_break();
    check_worker_exception();
    stage_pipe* out = nullptr;
    {
      const std::lock_guard<std::mutex> lock(m_seq->mutex);
      if (m_seq->logs.at(i).done) {
        return;
      }
      out = m_stages[i]->out.pipe;
    }
    // The end of its output comes just before the stage is marked as ended: only data
    // counts here, the end is waited for as the stage's.
    if (out != nullptr && out->peek_state() == stage_pipe::state::DATA) {
      return;
    }
    serve_main_thread();
  }
}

int stage_chain::wait(std::size_t i) {
  for (;;) {
    check_break();
    check_worker_exception();
    if (ended(i)) {
      return status(i);
    }
    serve_main_thread();
  }
}

std::size_t stage_chain::wait_all() {
  for (;;) {
    check_break();
    check_worker_exception();
    {
      const std::lock_guard<std::mutex> lock(m_seq->mutex);
      // Statuses 0, -1, -1 give 1, and a chain without stages gives NONE at once. A failure is
      // reported when the other stages have ended too.
      bool all = true;
      std::size_t failed = NONE;
      for (std::size_t k = 0; k < m_seq->logs.size(); ++k) {
        all = all && m_seq->logs[k].done;
        if (failed == NONE && m_seq->logs[k].done && m_seq->logs[k].status < 0) {
          failed = k;
        }
      }
      if (all) {
        return failed;
      }
    }
    serve_main_thread();
  }
}

bool stage_chain::run_question(const std::function<void()>& fn) {
  const stage_context asker = current;
  if (asker.seq == nullptr || on_main_thread()) {
    return run_on_main_thread(fn);
  }
  return run_on_main_thread([&] {
    {
      const std::lock_guard<std::mutex> lock(asker.seq->mutex);
      for (std::size_t k = 0; k <= asker.index && k < asker.seq->logs.size(); ++k) {
        if (!asker.seq->logs[k].silenced) {
          asker.seq->show(asker.seq->logs[k]);
        }
      }
      // A question from stage 2 makes this 3: stages 0 to 2 print directly from now on, stage 3 is
      // still held. The maximum keeps a later question from stage 0 from lowering it.
      asker.seq->opened = std::max(asker.seq->opened, asker.index + 1);
    }
    const stage_context main_context = current;
    // What fn prints counts as the asking stage's although the main thread runs it; the destructor
    // below restores the context even if fn throws.
    current = asker;
    struct restore {
      stage_context saved;
      ~restore() { current = saved; }
    } back{main_context};
    fn();
  });
}

std::thread stage_chain::start_helper(std::function<void()> fn) {
  // A new thread starts with an empty context, so the starter's is copied. It points into the
  // chain, so the helper must end before the chain is destroyed.
  const stage_context context = current;
  return start_worker_thread([context, fn = std::move(fn)] {
    current = context;
    fn();
    current = {};
  });
}

}  // namespace qex
