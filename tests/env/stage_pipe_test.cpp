#include "env/stage_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Writes data into the pipe in pieces of random sizes up to max_piece, then ends it.
void produce(stage_pipe& pipe, const std::string& data, std::size_t max_piece, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % max_piece);
    ASSERT_EQ(std::fwrite(data.data() + at, 1, n, pipe.writer()), n);
    at += n;
  }
  EXPECT_TRUE(pipe.close_writer());
}

// Reads the pipe to its end in pieces of random sizes up to max_piece.
std::string consume(stage_pipe& pipe, std::size_t max_piece, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string got;
  std::vector<char> buf(max_piece);
  for (;;) {
    const std::size_t want = 1 + rng() % max_piece;
    const std::size_t n = std::fread(buf.data(), 1, want, pipe.reader());
    got.append(buf.data(), n);
    if (n < want) {
      break;
    }
  }
  EXPECT_EQ(std::ferror(pipe.reader()), 0);
  return got;
}

struct transfer_case {
  std::size_t block_size;
  std::size_t blocks;
  std::size_t size;
  std::size_t write_piece;
  std::size_t read_piece;
};

class PipeTransfer : public ::testing::TestWithParam<transfer_case> {};

// Every byte arrives once and in order, whatever the sizes of the writes, the reads and
// the data around the block boundaries and the ring's capacity.
TEST_P(PipeTransfer, DeliversTheBytesInOrder) {
  const transfer_case c = GetParam();
  const std::uint32_t seed = static_cast<std::uint32_t>(c.size * 31 + c.write_piece);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string data = random_bytes(c.size, seed);
  stage_pipe pipe(c.block_size, c.blocks);
  std::thread producer([&] { produce(pipe, data, c.write_piece, seed + 1); });
  const std::string got = consume(pipe, c.read_piece, seed + 2);
  producer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(pipe.bytes_written(), data.size());
}

constexpr std::size_t B = 16;  // a small block, so that small data crosses many of them

INSTANTIATE_TEST_SUITE_P(
    Sizes, PipeTransfer,
    ::testing::Values(transfer_case{B, 3, 0, 7, 5}, transfer_case{B, 3, 1, 7, 5},
                      transfer_case{B, 3, B - 1, 7, 5}, transfer_case{B, 3, B, 7, 5},
                      transfer_case{B, 3, B + 1, 7, 5}, transfer_case{B, 3, 3 * B - 1, 1, 1},
                      transfer_case{B, 3, 3 * B, 1, 1}, transfer_case{B, 3, 3 * B + 1, 1, 1},
                      transfer_case{B, 2, 100 * B + 3, 3 * B, 2 * B},
                      transfer_case{B, 2, 100 * B, B, B},
                      // Pieces larger than the stream buffer go past it to the pipe.
                      transfer_case{B, 4, 100000, 20000, 30000},
                      transfer_case{stage_pipe::BLOCK_SIZE, stage_pipe::BLOCK_COUNT,
                                    3 * stage_pipe::BLOCK_SIZE + 1, 100000, 70000},
                      transfer_case{stage_pipe::BLOCK_SIZE, stage_pipe::BLOCK_COUNT,
                                    7 * stage_pipe::BLOCK_SIZE, stage_pipe::BLOCK_SIZE, 1 << 20}));

// A producer that gets ahead waits once the ring is full: the memory stays bounded.
TEST(StagePipe, AProducerAheadWaitsWhenTheRingIsFull) {
  constexpr std::size_t block = 4096;
  constexpr std::size_t blocks = 3;
  stage_pipe pipe(block, blocks);
  const std::string data = random_bytes(20 * block * blocks, 7);
  std::thread producer([&] { produce(pipe, data, 1000, 8); });
  // The ring takes its capacity and then no more until the consumer reads.
  while (pipe.bytes_written() < pipe.capacity()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pipe.bytes_written(), pipe.capacity());
  EXPECT_EQ(pipe.peek_state(), stage_pipe::state::DATA);
  EXPECT_TRUE(consume(pipe, 5000, 9) == data);
  producer.join();
}

// A pipe told to grow takes all a producer writes with nobody reading (on one thread,
// where a wait would never end), and the reader gets it all back in order afterwards,
// the first block still there to go back to.
TEST(StagePipe, AGrowingPipeHoldsAllItIsGivenWithNobodyReading) {
  constexpr std::size_t block = 4096;
  stage_pipe pipe(block, 2);
  pipe.grow_when_full();
  const std::string data = random_bytes(10 * block + 17, 11);
  produce(pipe, data, 3000, 12);
  EXPECT_EQ(pipe.bytes_written(), data.size());
  EXPECT_GE(pipe.capacity(), data.size());
  EXPECT_EQ(std::fgetc(pipe.reader()), static_cast<unsigned char>(data[0]));
  std::rewind(pipe.reader());
  EXPECT_TRUE(consume(pipe, 5000, 13) == data);
}

TEST(StagePipe, AnEmptyStreamEndsAtOnce) {
  stage_pipe pipe(B, 2);
  EXPECT_EQ(pipe.peek_state(), stage_pipe::state::EMPTY);
  EXPECT_TRUE(pipe.close_writer());
  EXPECT_EQ(pipe.peek_state(), stage_pipe::state::END);
  EXPECT_EQ(std::fgetc(pipe.reader()), EOF);
  EXPECT_NE(std::feof(pipe.reader()), 0);
  EXPECT_EQ(std::ferror(pipe.reader()), 0);
}

// A consumer waiting for data when the pipe fails gets an error at once, not the end of
// the data.
TEST(StagePipe, FailingWakesAWaitingReaderWithAnError) {
  stage_pipe pipe(B, 2);
  std::thread reader([&] {
    char c;
    EXPECT_EQ(std::fread(&c, 1, 1, pipe.reader()), 0u);
    EXPECT_NE(std::ferror(pipe.reader()), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pipe.fail();
  reader.join();
  EXPECT_EQ(pipe.peek_state(), stage_pipe::state::FAILED);
}

// A producer waiting for room when the pipe fails gets a write error at once.
TEST(StagePipe, FailingWakesAWaitingWriterWithAnError) {
  stage_pipe pipe(B, 2);
  std::thread writer([&] {
    const std::string data(100000, 'x');  // more than the stream buffer holds
    EXPECT_LT(std::fwrite(data.data(), 1, data.size(), pipe.writer()), data.size());
    EXPECT_NE(std::ferror(pipe.writer()), 0);
    EXPECT_FALSE(pipe.close_writer());
  });
  while (pipe.bytes_written() < pipe.capacity()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pipe.fail();
  writer.join();
}

// A consumer that has ended (read what it needed) does not hold the producer up: what
// follows is taken and dropped.
TEST(StagePipe, WritesAfterTheReaderEndedAreDropped) {
  stage_pipe pipe(B, 2);
  const std::string data = random_bytes(1000 * B, 3);
  std::thread producer([&] { produce(pipe, data, 300, 4); });
  char head[10];
  ASSERT_EQ(std::fread(head, 1, sizeof head, pipe.reader()), sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), data.substr(0, sizeof head));
  pipe.close_reader();
  producer.join();
  EXPECT_EQ(pipe.bytes_written(), data.size());
}

// The consumer may go back to the start while it is still within the first block (to
// read a header again, say), not once it has gone past it.
TEST(StagePipe, TheReaderGoesBackOnlyWithinTheFirstBlock) {
  constexpr std::size_t block = 64 * 1024;
  stage_pipe pipe(block, 3);
  const std::string data = random_bytes(5 * block, 11);
  std::thread producer([&] { produce(pipe, data, 10000, 12); });
  std::string first(4096, '\0');
  ASSERT_EQ(std::fread(first.data(), 1, first.size(), pipe.reader()), first.size());
  EXPECT_EQ(std::ftell(pipe.reader()), 4096);
  std::rewind(pipe.reader());
  EXPECT_EQ(std::ftell(pipe.reader()), 0);
  std::string again(2 * block, '\0');
  ASSERT_EQ(std::fread(again.data(), 1, again.size(), pipe.reader()), again.size());
  EXPECT_TRUE(again == data.substr(0, again.size()));
  EXPECT_NE(std::fseek(pipe.reader(), 0, SEEK_SET), 0);
  EXPECT_NE(std::fseek(pipe.reader(), 0, SEEK_END), 0);
  std::clearerr(pipe.reader());
  // The reader can still read on from where it was.
  const std::string rest = consume(pipe, 7000, 13);
  EXPECT_TRUE(rest == data.substr(again.size()));
  producer.join();
}

// The first block, read to its very end, is still there to go back to until the reader
// starts on the next one.
TEST(StagePipe, TheWholeFirstBlockIsKeptUntilTheNext) {
  stage_pipe pipe(B, 2);
  const std::string data = random_bytes(3 * B, 5);
  std::thread producer([&] { produce(pipe, data, B, 6); });
  std::setvbuf(pipe.reader(), nullptr, _IONBF, 0);
  char block[B];
  ASSERT_EQ(std::fread(block, 1, B, pipe.reader()), B);
  ASSERT_EQ(std::fseek(pipe.reader(), 3, SEEK_SET), 0);
  EXPECT_EQ(consume(pipe, 5, 7), data.substr(3));
  producer.join();
}

TEST(StagePipe, TheWriterKnowsItsPositionAndCannotGoBack) {
  stage_pipe pipe(B, 4);
  EXPECT_EQ(std::ftell(pipe.writer()), 0);
  std::rewind(pipe.writer());  // nothing written: going back to the start is no move
  EXPECT_EQ(std::ferror(pipe.writer()), 0);
  ASSERT_EQ(std::fwrite("abcde", 1, 5, pipe.writer()), 5u);
  EXPECT_EQ(std::ftell(pipe.writer()), 5);
  EXPECT_NE(std::fseek(pipe.writer(), 0, SEEK_SET), 0);
  EXPECT_TRUE(pipe.close_writer());
  EXPECT_EQ(consume(pipe, 3, 1), "abcde");
}

}  // namespace
}  // namespace qex
