// zlib alone, in memory and on one core, at the settings compressed packets are written
// with (raw Deflate, level 5, window bits 13, memory level 8), and Inflate of its result:
// the limits that compression and decompression of a file are measured against.
//
//   qex_zlib_kernel FILE [RUNS]
//
// prints: deflate_MBps inflate_MBps compressed_bytes input_bytes (medians of RUNS, 3).

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;
using clock_type = std::chrono::steady_clock;

// Takes its own copy because sorting reorders it. An even count gives the upper middle value: with
// 4 runs, index 2 is the third smallest. The list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bytes read_file(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) {
    std::perror(name);
    std::exit(1);
  }
  bytes data;
  std::uint8_t buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.insert(data.end(), buf, buf + n);
  }
  std::fclose(f);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qex_zlib_kernel FILE [RUNS]\n");
    return 2;
  }
  // A RUNS of zero, below zero or not a number becomes 1, so the medians have at least one time to
  // pick from.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bytes in = read_file(argv[1]);
  bytes packed;
  // The spare byte gives Inflate room to run past the input's length, which the size check below
  // then catches.
  bytes back(in.size() + 1);
  std::size_t packed_size = 0;
  std::vector<double> deflate_times;
  std::vector<double> inflate_times;
  for (int r = 0; r < runs; ++r) {
    z_stream z{};
    const auto t0 = clock_type::now();
    // Negative window bits select raw Deflate with no zlib header or trailer; 13 means an 8 KiB
    // window.
    deflateInit2(&z, 5, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings just made, and this much room lets a single Z_FINISH call
    // complete. Only the first run grows the buffer.
    packed.resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
      std::fprintf(stderr, "deflate failed\n");
      return 1;
    }
    packed_size = z.total_out;
    deflateEnd(&z);
    deflate_times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
  }
  for (int r = 0; r < runs; ++r) {
    z_stream z{};
    const auto t0 = clock_type::now();
    inflateInit2(&z, -13);
    z.next_in = packed.data();
    // The buffer is as long as the bound, so the real compressed length is passed instead.
    z.avail_in = static_cast<uInt>(packed_size);
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t got = z.total_out;
    inflateEnd(&z);
    // The clock stops before the comparison, which is therefore not timed.
    inflate_times.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
    if (rc != Z_STREAM_END || got != in.size() || !std::equal(in.begin(), in.end(), back.begin())) {
      std::fprintf(stderr, "inflate did not give the input back\n");
      return 1;
    }
  }
  // Both rates count uncompressed megabytes of 10^6 bytes: 50 MB in 0.5 s prints 100.0.
  const double mb = static_cast<double>(in.size()) / 1e6;
  std::printf("%.1f %.1f %zu %zu\n", mb / median(deflate_times), mb / median(inflate_times),
              packed_size, in.size());
  return 0;
}
