/*
 * Carries bytes from a writing to a reading thread through blocks in memory, with a stdio stream
 * on each side. A block goes from m_free to m_filling, where write_some fills it, then to m_full,
 * from which read_some empties it, and back to m_free. The first block is kept aside as m_head for
 * a while, so that the reader can return to the start. One mutex guards all this, and a side that
 * has to wait sleeps on m_changed until the other publishes, releases, ends or fails.
 */
#include "env/stage_pipe.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/main_thread.h"

namespace qex {

// The stdio side of the pipe: glibc's custom streams call these with the pipe as cookie.
struct stage_pipe_cookie {
  static ssize_t read(void* cookie, char* buf, std::size_t size) {
    return static_cast<stage_pipe*>(cookie)->read_some(buf, size);
  }
  static ssize_t write(void* cookie, const char* buf, std::size_t size) {
    return static_cast<stage_pipe*>(cookie)->write_some(buf, size);
  }
  static int seek_reader(void* cookie, off64_t* offset, int whence) {
    std::int64_t at = *offset;
    const int r = static_cast<stage_pipe*>(cookie)->seek_reader(&at, whence);
    *offset = at;
    return r;
  }
  static int seek_writer(void* cookie, off64_t* offset, int whence) {
    std::int64_t at = *offset;
    const int r = static_cast<stage_pipe*>(cookie)->seek_writer(&at, whence);
    *offset = at;
    return r;
  }
  // A reader that leaves early is no failure for the writer: the queued blocks are freed, and a
  // writer waiting for one wakes, sees m_dropping and carries on with its bytes discarded.
  static int close_reader(void* cookie) {
    stage_pipe* p = static_cast<stage_pipe*>(cookie);
    {
      const std::lock_guard<std::mutex> lock(p->m_mutex);
      p->m_dropping = true;
      while (!p->m_full.empty()) {
        p->release_locked(p->m_full.front());
        p->m_full.pop_front();
      }
      if (p->m_head != stage_pipe::NONE) {
        p->release_locked(p->m_head);
        p->m_head = stage_pipe::NONE;
      }
    }
    p->m_changed.notify_all();
    return 0;
  }
  // fclose flushes the stream's buffer through write before it calls this, so the end is marked
  // after the last bytes.
  static int close_writer(void* cookie) {
    static_cast<stage_pipe*>(cookie)->end_of_writes();
    return 0;
  }
};

namespace {

// The stream over the pipe, with a wiped buffer of its own (file_ptr).
file_ptr open_side(stage_pipe* pipe, bool reading) {
  cookie_io_functions_t io{};
  if (reading) {
    io.read = stage_pipe_cookie::read;
    io.seek = stage_pipe_cookie::seek_reader;
    io.close = stage_pipe_cookie::close_reader;
  } else {
    io.write = stage_pipe_cookie::write;
    io.seek = stage_pipe_cookie::seek_writer;
    io.close = stage_pipe_cookie::close_writer;
  }
  std::FILE* f = ::fopencookie(pipe, reading ? "rb" : "wb", io);
  if (f == nullptr) {
    throw std::bad_alloc();
  }
  return file_ptr(f);
}

}  // namespace

// At least two blocks are needed, because the first stays in m_head until the reader starts on
// another. With a single block the writer would wait for a free one while the reader waited for
// data.
stage_pipe::stage_pipe(std::size_t block_size, std::size_t block_count)
    : m_block_size(block_size), m_blocks(std::max<std::size_t>(block_count, 2)) {
  assert(block_size > 0);
  for (std::size_t i = 0; i < m_blocks.size(); ++i) {
    m_free.push_back(i);
  }
  m_writer = open_side(this, false);
  m_reader = open_side(this, true);
}

// Failing first matters: closing the writer flushes its buffer, and write_some could otherwise
// wait for a free block that no reader will release.
stage_pipe::~stage_pipe() {
  fail();
  (void)m_reader.close();
  (void)m_writer.close();
  // Releasing a block sets length to 0 but leaves its bytes, so used, the most it ever held, sets
  // how much to wipe.
  for (block& b : m_blocks) {
    if (b.bytes) {
      wipe(b.bytes.get(), b.used);
    }
  }
}

void stage_pipe::grow_when_full() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_grows = true;
}

bool stage_pipe::close_writer() {
  const bool closed = m_writer.close() == 0;
  const std::lock_guard<std::mutex> lock(m_mutex);
  return closed && !m_failed;
}

void stage_pipe::close_reader() {
  (void)m_reader.close();
}

void stage_pipe::fail() {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_failed = true;
  }
  m_changed.notify_all();
  wake_main_thread();
}

// Failure hides any data still queued. Bytes in a block not yet published do not count as DATA.
stage_pipe::state stage_pipe::peek_state() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failed) {
    return state::FAILED;
  }
  if (!m_full.empty() && m_read_offset < m_blocks[m_full.front()].length) {
    return state::DATA;
  }
  return m_eof ? state::END : state::EMPTY;
}

std::uint64_t stage_pipe::bytes_written() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_written;
}

void stage_pipe::release_locked(std::size_t index) {
  m_blocks[index].length = 0;
  m_free.push_back(index);
}

void stage_pipe::publish_locked() {
  if (m_filling == NONE) {
    return;
  }
  // An empty block must not be queued: read_some would return 0 for it, which stdio takes as the
  // end of the file.
  if (m_blocks[m_filling].length == 0) {
    m_free.push_back(m_filling);
  } else {
    m_full.push_back(m_filling);
  }
  m_filling = NONE;
  m_changed.notify_all();
  wake_main_thread();
}

void stage_pipe::end_of_writes() {
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    publish_locked();
    m_eof = true;
  }
  m_changed.notify_all();
  wake_main_thread();
}

ssize_t stage_pipe::read_some(char* buf, std::size_t size) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_failed) {
      errno = EPIPE;
      return -1;
    }
    if (!m_full.empty()) {
      const std::size_t index = m_full.front();
      if (m_head != NONE && index != m_head && m_read_offset == 0) {
        // The reader has gone past the first block: it cannot go back there any more.
        release_locked(m_head);
        m_head = NONE;
        m_changed.notify_all();
      }
      block& b = m_blocks[index];
      // One call reads from one block at most: with 100 and 50 bytes queued, a request for 120
      // returns 100 and the next call returns 50.
      const std::size_t n = std::min(size, b.length - m_read_offset);
      std::memcpy(buf, b.bytes.get() + m_read_offset, n);
      m_read_offset += n;
      m_read += n;
      if (m_read_offset == b.length) {
        m_full.pop_front();
        m_read_offset = 0;
        if (b.start == 0 && m_head == NONE) {
          m_head = index;  // kept so that the reader can still go back to the start
        } else {
          release_locked(index);
          m_changed.notify_all();
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (m_eof) {
      return 0;
    }
    m_changed.wait(lock);
  }
}

ssize_t stage_pipe::write_some(const char* buf, std::size_t size) {
  std::unique_lock<std::mutex> lock(m_mutex);
  std::size_t done = 0;
  while (done < size) {
    if (m_failed) {
      errno = EPIPE;
      // A custom stream's write function reports an error as 0; it must not return a negative
      // value.
      return 0;
    }
    if (m_dropping) {
      // Dropped bytes still count, so the writer's position stays right: with 40 of 100 bytes
      // done, 60 are added.
      m_written += size - done;
      return static_cast<ssize_t>(size);
    }
    if (m_filling == NONE) {
      if (m_free.empty() && m_grows) {
        m_blocks.emplace_back();
        m_free.push_back(m_blocks.size() - 1);
      }
      if (m_free.empty()) {
        // The loop then checks again for failure and dropping, since either may be what ended the
        // wait.
        m_changed.wait(lock);
        continue;
      }
      m_filling = m_free.front();
      m_free.pop_front();
      block& b = m_blocks[m_filling];
      if (!b.bytes) {
        b.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(m_block_size);
      }
      b.length = 0;
      b.start = m_written;
    }
    block& b = m_blocks[m_filling];
    // With 70 bytes in a block of 100, a write of 50 puts 30 here, publishes the block and puts 20
    // in the next.
    const std::size_t n = std::min(size - done, m_block_size - b.length);
    std::memcpy(b.bytes.get() + b.length, buf + done, n);
    b.length += n;
    b.used = std::max(b.used, b.length);
    m_written += n;
    done += n;
    if (b.length == m_block_size) {
      publish_locked();
    }
  }
  // A full stream buffer arrives whole (or a whole number of them, for a large write);
  // anything else is a flush, whose data the consumer gets at once.
  if (size % file_ptr::BUFFER_SIZE != 0) {
    publish_locked();
  }
  return static_cast<ssize_t>(size);
}

int stage_pipe::seek_reader(std::int64_t* offset, int whence) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::int64_t target = *offset;
  if (whence == SEEK_CUR) {
    target += static_cast<std::int64_t>(m_read);
  } else if (whence != SEEK_SET) {
    errno = ESPIPE;
    return -1;
  }
  const auto to = static_cast<std::uint64_t>(target);
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  if (to == m_read) {
    *offset = target;
    return 0;
  }
  if (!m_full.empty()) {
    const block& b = m_blocks[m_full.front()];
    // If the front block starts at 100 and the reader is at 130, a seek to 110 sets the offset in
    // the block to 10.
    if (to >= b.start && to <= b.start + b.length) {
      m_read_offset = static_cast<std::size_t>(to - b.start);
      m_read = to;
      *offset = target;
      return 0;
    }
  }
  // With a first block of 200 bytes read to its end, a seek to 20 queues it again in front and
  // reads on from byte 20. There is one read offset for the front block, so the block behind it
  // must be untouched.
  if (m_head != NONE && to <= m_blocks[m_head].length && (m_full.empty() || m_read_offset == 0)) {
    // Back into the first block, read to its end already but still kept.
    m_full.push_front(m_head);
    m_head = NONE;
    m_read_offset = static_cast<std::size_t>(to);
    m_read = to;
    *offset = target;
    return 0;
  }
  errno = ESPIPE;
  return -1;
}

int stage_pipe::seek_writer(std::int64_t* offset, int whence) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // Seeks that stay in place succeed, so the position can be asked for: after 500 bytes, SEEK_CUR
  // 0 and SEEK_SET 500 both give 500.
  if ((whence == SEEK_CUR && *offset == 0) ||
      (whence == SEEK_SET && *offset >= 0 && static_cast<std::uint64_t>(*offset) == m_written)) {
    *offset = static_cast<std::int64_t>(m_written);
    return 0;
  }
  errno = ESPIPE;
  return -1;
}

}  // namespace qex
