#pragma once
// A bounded pipe in memory between a producer thread and a consumer thread: a small ring
// of fixed-size blocks that the producer fills and the consumer empties, seen by each
// side as a stdio stream, so that the stages of a chain read and write FILE*s as they
// would files. The memory is bounded by the ring: a producer that gets ahead waits for
// a block to come free. A block goes to the consumer once it is full or the producer has
// ended. The blocks and the streams' buffers held plaintext: they are wiped when the pipe
// goes.
//
// The consumer's stream can go back to the start of the data (rewind, or fseek within
// it) as long as it has not gone past the first block; any other seek fails (ESPIPE).
// ftell works on both streams.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/raii.h"

namespace qex {

class stage_pipe {
 public:
  static constexpr std::size_t BLOCK_SIZE = 256 * 1024;
  static constexpr std::size_t BLOCK_COUNT = 4;

  // block_count at least 2.
  explicit stage_pipe(std::size_t block_size = BLOCK_SIZE, std::size_t block_count = BLOCK_COUNT);
  ~stage_pipe();
  stage_pipe(const stage_pipe&) = delete;
  stage_pipe& operator=(const stage_pipe&) = delete;

  // The producer's stream (write only) and the consumer's (read only); null once closed.
  [[nodiscard]] std::FILE* writer() const noexcept { return m_writer.get(); }
  [[nodiscard]] std::FILE* reader() const noexcept { return m_reader.get(); }

  // The producer has ended: its stream is flushed and closed, and the consumer reads the
  // end of the data after what was written. False when data was lost on the way (the
  // pipe failed first).
  bool close_writer();
  // The consumer has ended: its stream is closed, and what the producer writes from now
  // on is taken and dropped, as a file takes bytes that nobody reads.
  void close_reader();
  // From now on both sides fail: a read or write that waits returns at once with an
  // error (EPIPE), and so does every later one.
  void fail();

  // What the consumer would find now, without waiting.
  enum class state { EMPTY, DATA, END, FAILED };
  [[nodiscard]] state peek_state() const;

  // Bytes written into the pipe so far (whether read or not).
  [[nodiscard]] std::uint64_t bytes_written() const;

  // From now on a producer that finds no free block gets a new one instead of waiting:
  // for a producer that runs while nobody reads (a stage run to its end before the next
  // starts), whose output then stays in memory whole.
  void grow_when_full();

  // The memory the ring may hold at once (for the bound on a chain's memory).
  [[nodiscard]] std::size_t capacity() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_block_size * m_blocks.size();
  }

 private:
  struct block {
    std::unique_ptr<std::uint8_t[]> bytes;  // allocated when first used, wiped by the pipe
    std::size_t length = 0;                 // bytes in it
    std::size_t used = 0;                   // most bytes it ever held: wiped at the end
    std::uint64_t start = 0;                // stream position of its first byte
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  friend struct stage_pipe_cookie;
  ssize_t read_some(char* buf, std::size_t size);
  ssize_t write_some(const char* buf, std::size_t size);
  int seek_reader(std::int64_t* offset, int whence);
  int seek_writer(std::int64_t* offset, int whence);
  void end_of_writes();
  void publish_locked();
  void release_locked(std::size_t index);

  const std::size_t m_block_size;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<block> m_blocks;
  std::deque<std::size_t> m_free;
  std::deque<std::size_t> m_full;  // published, in stream order; the front is being read
  std::size_t m_filling = NONE;    // the block the producer writes into
  std::size_t m_read_offset = 0;   // in the front block
  std::size_t m_head = NONE;       // the first block, kept after it was read until the next
  std::uint64_t m_written = 0;
  std::uint64_t m_read = 0;
  bool m_eof = false;       // the producer has ended
  bool m_dropping = false;  // the consumer has ended
  bool m_failed = false;
  bool m_grows = false;  // a new block rather than a wait for a free one
  file_ptr m_writer;
  file_ptr m_reader;
};

}  // namespace qex
