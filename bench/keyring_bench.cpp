// Ring scanning: a user ID search that misses (every packet of the ring read) and a key ID
// search, over public rings of 100 and 1000 keys with 2048-bit moduli.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <random>
#include <string>

#include "base/process_state.h"
#include "crypto/mpi.h"
#include "keys/keyring.h"
#include "keys/lookup.h"

namespace qex {
namespace {

// Builds key rings on disk and times searches through them. A ring is generated the first time a
// benchmark asks for its size and is then reused, together with the ID of its last key, which the
// key ID search looks for. The rings are held in static storage, so the destructor here deletes
// their files when the program ends. Both benchmarks report keys per second, taking the whole ring
// as searched in each iteration.
struct bench_ring {
  std::string name;
  key_id last{};
  ~bench_ring() {
    if (!name.empty()) {
      std::remove(name.c_str());
    }
  }
};

// A ring of count keys (random 2048-bit odd "moduli": the readers do not test them), each
// with its trust packet, two user IDs and their trust packets.
const bench_ring& ring_of(int count) {
  static bench_ring rings[2];
  // The two slots only tell counts up to 100 from larger ones. A count of 200 would share the slot
  // of 1000 and get whichever ring was built first, so another size needs another slot.
  bench_ring& r = rings[count > 100 ? 1 : 0];
  if (!r.name.empty()) {
    return r;
  }
  r.name = "/tmp/qex_ring_bench_" + std::to_string(getpid()) + "_" + std::to_string(count);
  std::FILE* out = std::fopen(r.name.c_str(), "wb");
  std::mt19937 rng(12345);
  for (int k = 0; k < count; ++k) {
    std::uint8_t ext[2 + 256];
    // The number starts with its length in bits, high byte first: 0x0800 is 2048, followed by 256
    // bytes of value.
    ext[0] = 0x08;
    ext[1] = 0x00;
    for (int i = 2; i < 2 + 256; ++i) {
      ext[i] = static_cast<std::uint8_t>(rng());
    }
    // Sets the top bit so that the value really has the 2048 bits announced; the next line makes
    // it odd.
    ext[2] |= 0x80;
    ext[2 + 255] |= 1;
    // Set before the big integers are filled, because the functions on them work at the current
    // precision.
    const precision_guard precision(max_units);
    big_integer n{};
    big_integer e{};
    (void)big_from_external(n.data(), ext);
    big_init(e.data(), 17);
    const std::string tmp = r.name + ".one";
    std::uint8_t uid[USERID_BUFFER_SIZE];
    set_userid(uid,
               "User Number " + std::to_string(k) + " <user" + std::to_string(k) + "@example.org>");
    (void)save_key_to_file(tmp, nullptr, 800000000, 0, uid, n.data(), e.data(), nullptr, nullptr,
                           nullptr, nullptr);
    // Each key is saved to a file of its own and then appended here byte by byte, which builds one
    // ring out of many single-key files.
    std::FILE* in = std::fopen(tmp.c_str(), "rb");
    for (int c; (c = std::fgetc(in)) != EOF;) {
      std::fputc(c, out);
    }
    std::fclose(in);
    std::remove(tmp.c_str());
    const std::string second = "Second Name " + std::to_string(k);
    std::fputc(TAG_USER_ID, out);
    // The length takes a single byte, so the text must stay under 256 characters; "Second Name
    // 999" has 15.
    std::fputc(static_cast<int>(second.size()), out);
    std::fputs(second.c_str(), out);
    put_trust_packet(out, 0x01);
    // Overwritten for each key, so after the loop it holds the ID of the last one in the file.
    r.last = key_id_from_modulus(n.data());
  }
  // Closing writes out the buffered end of the ring, which must be on disk before a search opens
  // it by name.
  std::fclose(out);
  return r;
}

void BM_user_id_search_miss(benchmark::State& state) {
  const bench_ring& r = ring_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string name = r.name;
    std::uint8_t uid[USERID_BUFFER_SIZE];
    // The IDs in the ring start with "User Number" or "Second Name", so this text is found in none
    // of them.
    set_userid(uid, "nobody at all");
    benchmark::DoNotOptimize(find_public_key(FIND_ONCE, name, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, uid, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_user_id_search_miss)->Arg(100)->Arg(1000);

void BM_key_id_search_last(benchmark::State& state) {
  const bench_ring& r = ring_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each search gets a fresh copy of the name, so nothing it may do to the string reaches the
    // next iteration or the shared ring record.
    std::string name = r.name;
    benchmark::DoNotOptimize(find_public_key(FIND_ONCE, name, nullptr, nullptr, &r.last, nullptr,
                                             nullptr, nullptr, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_key_id_search_last)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace qex
