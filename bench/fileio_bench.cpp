// Copy and canonical-text throughput over a 64 MiB text file, beside a plain
// fread/fwrite loop of the same block size as the floor set by the streams themselves.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/raii.h"
#include "env/textcopy.h"

namespace {

// Compares the program's file copying and text conversion with a bare stdio loop on one generated
// text file. The first benchmark to ask for the input creates it, before its timed loop, and later
// ones share it. Every benchmark writes to the same output name, replacing the file on each
// iteration and removing it after the loop, and the opening of files is part of the measured time.
constexpr std::size_t TEXT_SIZE = 64u << 20;

// Lines of 20 to 90 characters, some with trailing blanks.
const std::string& text_file() {
  // The initialiser of a static local runs once, on the first call, so the 64 MiB are generated a
  // single time in the process.
  static const std::string name = [] {
    std::string n = "/tmp/qex_bench_text_" + std::to_string(::getpid()) + ".txt";
    qex::file_ptr f(std::fopen(n.c_str(), "wb"));
    std::string line;
    std::uint32_t x = 12345;
    std::size_t written = 0;
    while (written < TEXT_SIZE) {
      x = x * 1103515245u + 12345u;
      // Taken from the upper bits, since the low bits of such a generator repeat after a few
      // steps. The remainder is 0 to 69, so the length is 20 to 89 before any blanks are added.
      const std::size_t len = 20 + (x >> 16) % 70;
      line.assign(len, 'a');
      // Blanks at 0, 6, 12 and so on leave words of five letters. A length such as 25 puts a blank
      // at index 24, the last place, so some lines end in a blank even without the step below.
      for (std::size_t i = 0; i < len; i += 6) {
        line[i] = ' ';
      }
      // The low two bits of x go up by one, modulo 4, at each step, so this holds for exactly
      // every fourth line, beginning with the third.
      if ((x & 3) == 0) {
        line += "   ";
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), f.get());
      written += line.size();
    }
    std::atexit([] { std::remove(text_file().c_str()); });
    return n;
  }();
  return name;
}

// The process ID keeps two runs at the same time from writing to each other's file.
std::string out_name() {
  return "/tmp/qex_bench_out_" + std::to_string(::getpid());
}

// Uses the nominal size; the real file may be up to 92 bytes longer, because generation stops only
// after a whole line.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(TEXT_SIZE));
}

void BM_stdio_block_copy(benchmark::State& state) {
  const std::string& in_name = text_file();
  std::vector<char> buf(4096);
  for (auto _ : state) {
    qex::file_ptr in(std::fopen(in_name.c_str(), "rb"));
    qex::file_ptr out(std::fopen(out_name().c_str(), "wb"));
    std::size_t n;
    // A count of 0 ends the copy; a short last block is written with its real length n.
    while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) != 0) {
      std::fwrite(buf.data(), 1, n, out.get());
    }
  }
  set_bytes(state);
  std::remove(out_name().c_str());
}
BENCHMARK(BM_stdio_block_copy)->Unit(benchmark::kMillisecond);

void BM_copy_file_by_name(benchmark::State& state) {
  const std::string& in_name = text_file();
  for (auto _ : state) {
    if (qex::copy_file_by_name(in_name, out_name()) != 0) {
      state.SkipWithError("copy failed");
    }
  }
  set_bytes(state);
  std::remove(out_name().c_str());
}
BENCHMARK(BM_copy_file_by_name)->Unit(benchmark::kMillisecond);

void BM_canonicalize_text_file(benchmark::State& state) {
  const std::string& in_name = text_file();
  const bool strip = state.range(0) != 0;
  for (auto _ : state) {
    if (qex::canonicalize_text_file(in_name, out_name(), strip) != 0) {
      state.SkipWithError("canonicalisation failed");
    }
  }
  set_bytes(state);
  std::remove(out_name().c_str());
}
BENCHMARK(BM_canonicalize_text_file)
    ->ArgName("strip")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_copy_from_canonical_text(benchmark::State& state) {
  const std::string canon = out_name() + ".canon";
  // The input for the reverse conversion is prepared once, before timing, and gets its own name
  // because out_name() is overwritten in the loop.
  if (qex::canonicalize_text_file(text_file(), canon, false) != 0) {
    state.SkipWithError("canonicalisation failed");
    return;
  }
  for (auto _ : state) {
    qex::file_ptr in(std::fopen(canon.c_str(), "rb"));
    qex::file_ptr out(std::fopen(out_name().c_str(), "wb"));
    if (qex::copy_from_canonical_text(in.get(), out.get(), UINT32_MAX, {}) != 0) {
      state.SkipWithError("copy failed");
    }
  }
  set_bytes(state);
  std::remove(canon.c_str());
  std::remove(out_name().c_str());
}
BENCHMARK(BM_copy_from_canonical_text)->Unit(benchmark::kMillisecond);

}  // namespace
