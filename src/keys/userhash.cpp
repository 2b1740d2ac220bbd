/*
 * Finds the name for a key ID, either in a table filled from the registered rings or by reading
 * the rings on each call. lookup_add_ring collects ring names, lookup_open reads them into 256
 * buckets chosen by the first ID byte, and lookup_name uses the table once it is built. The names
 * live in a store of fixed-size blocks that callers can also use directly. All of it shares one
 * global state, which lookup_close resets, so pointers into the store last only until then.
 */
#include "keys/userhash.h"

#include <array>
#include <cassert>
#include <cstring>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/memory.h"

namespace qex {

namespace {

struct name_entry {
  key_id id;
  const char* name;
};

struct lookup_state {
  std::vector<std::string> rings;
  bool table_built = false;
  std::array<std::vector<name_entry>, 256> buckets;
  std::vector<alloc_ptr> blocks;
  std::size_t used = ALLOC_UNIT;  // in the last block; full when there is none
  std::array<char, USERID_BUFFER_SIZE> found{};
};

lookup_state g;

// Space in the store for size bytes (at most a whole block).
char* store_take(std::size_t size) {
  // Requests are never split across blocks: with 3990 bytes used, a request for 20 leaves the last
  // 10 unused and starts a new block. Growing the vector moves only the owning pointers, so
  // earlier results stay valid.
  if (g.blocks.empty() || ALLOC_UNIT - g.used < size) {
    alloc_ptr block = alloc_zeroed(ALLOC_UNIT);
    if (!block) {
      return nullptr;
    }
    g.blocks.push_back(std::move(block));
    g.used = 0;
  }
  char* p = reinterpret_cast<char*>(g.blocks.back().get()) + g.used;
  g.used += size;
  return p;
}

const name_entry* find_entry(const key_id& id) {
  for (const name_entry& e : g.buckets[id[0]]) {
    if (e.id == id) {
      return &e;
    }
  }
  return nullptr;
}

// Adds the first user ID of every key on the ring that is not named yet.
void add_ring_to_table(const std::string& ring) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return;
  }
  wiped<big_integer> n;
  std::uint8_t userid[USERID_BUFFER_SIZE];
  std::uint8_t tag = 0;
  key_id id{};
  bool pending = false;
  // The loop ends at the first non-zero status, and names gathered up to then stay in the table.
  while (read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, userid, n->data(), nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
    if (is_key_packet_tag(tag)) {
      id = key_id_from_modulus(n->data());
      // Checking the table first lets the earliest ring win for a key held on several rings.
      // Clearing pending at the first user ID skips the key's further ones.
      pending = find_entry(id) == nullptr;
    } else if (tag == TAG_USER_ID && pending) {
      pending = false;
      const std::string text = userid_text(userid);
      const char* name = store_str(text.c_str());
      if (name != nullptr) {
        g.buckets[id[0]].push_back({id, name});
      }
    }
  }
}

// The first user ID of the key with this ID on the ring, into the result buffer.
bool scan_ring_for(const std::string& ring, const key_id& id) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    return false;
  }
  wiped<big_integer> n;
  std::uint8_t userid[USERID_BUFFER_SIZE];
  std::uint8_t tag = 0;
  bool in_key = false;
  while (read_ring_packet(f.get(), nullptr, &tag, nullptr, nullptr, userid, n->data(), nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) {
    if (is_key_packet_tag(tag)) {
      // Set anew at each key packet, so a user ID counts only for the key it follows.
      in_key = modulus_has_key_id(id, n->data());
    } else if (tag == TAG_USER_ID && in_key) {
      const std::string text = userid_text(userid);
      // The extra byte copies the terminator, since callers get this buffer as a C string.
      std::memcpy(g.found.data(), text.c_str(), text.size() + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

void lookup_add_ring(const std::optional<std::string>& ring) {
  const std::string name = ring ? *ring : settings.pubring;
  for (const std::string& r : g.rings) {
    if (r == name) {
      return;
    }
  }
  [[maybe_unused]] const std::size_t nkr = g.rings.size();
  assert(nkr < MAXKR);
  g.rings.push_back(name);
}

void lookup_open() {
  for (const std::string& ring : g.rings) {
    if (settings.verbose_mode) {
      std::fprintf(run.message_stream, "\nAdding %s to the user lookup hash table.", ring.c_str());
    }
    add_ring_to_table(ring);
  }
  g.table_built = true;
}

const char* lookup_name(const key_id& id) {
  // Once the table exists the rings are no longer read, so a ring registered after lookup_open is
  // found only after another lookup_open.
  if (g.table_built) {
    const name_entry* e = find_entry(id);
    return e != nullptr ? e->name : nullptr;
  }
  const std::vector<std::string> rings =
      g.rings.empty() ? std::vector<std::string>{settings.pubring} : g.rings;
  for (const std::string& ring : rings) {
    if (settings.verbose_mode) {
      std::fprintf(run.message_stream, "\nSearching %s for user name.", ring.c_str());
    }
    if (scan_ring_for(ring, id)) {
      return g.found.data();
    }
  }
  return nullptr;
}

void lookup_close() {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "\nClosing user lookup hash table.");
  }
  // The entries point into the store, so they must go along with the blocks freed below.
  for (auto& bucket : g.buckets) {
    bucket.clear();
  }
  g.table_built = false;
  g.rings.clear();
  g.blocks.clear();
  g.used = ALLOC_UNIT;
}

char* store_str(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  // Text of 3999 characters plus its terminator fills a block exactly and is still accepted.
  if (size > ALLOC_UNIT) {
    std::fprintf(stderr, "store_str: string too long\n");
    return nullptr;
  }
  char* p = store_take(size);
  std::memcpy(p, text, size);
  return p;
}

void* store_alloc(std::size_t size) {
  assert(size < ALLOC_UNIT);
  return store_take(size);
}

}  // namespace qex
