#pragma once
// The random seed file and session keys. The seed file keys the cipher-based generator,
// its remaining bytes go into the pool, and it is renewed after every session key so that
// the next run needs no keystrokes.

#include <cstdint>
#include <string>

namespace qex {

struct cfb_context;

inline constexpr long RANDSEED_SIZE = 24 + 1536;  // generator key, seed block, pool bytes

// Makes the seed file the generator's keyer: the first generator byte of a run reads it
// (seed_file_open, else seed_file_init). The start-up calls this.
void seed_file_install() noexcept;

// Keys the generator from the seed file (settings.randseed), its bytes passed through c
// when given; the rest of the file goes into the pool. 0 after a full read (or when the
// generator is keyed already); -1 when the file cannot be opened or holds fewer than 24
// bytes (bytes it lacks count as zeros, and the caller is to key it another way).
[[nodiscard]] int seed_file_open(cfb_context* c);
// Keys the generator from 24 pool bytes (through c when given). 0.
int seed_file_init(cfb_context* c);

// Writes count generator bytes (through c when given) to the named file, readable by the
// owner only (0600): into a new file, synced and then renamed over the old one, so that a
// symbolic link of that name is replaced rather than followed. 0, or -1 when the file
// cannot be made, a write falls short, or syncing, closing or renaming fails (an old
// file is then left as it was).
[[nodiscard]] int seed_file_write(const char* name, cfb_context* c, long count);

// "Warning: '...' can be changed by users other than you." when the named file exists
// and is writable by its group or by others: a seed file or secret ring someone else may
// replace.
void warn_if_others_may_write(const std::string& name);

// Renews the seed file when the generator is keyed: under c after a session key, plainly
// at exit unless this run already saved it under a key. Failures are ignored.
void seed_file_save(cfb_context* c);

// seed_digest: the MD5 digest of the start of the file being encrypted, or of what was
// signed. It keys the seed file's encryption for the next session key, which zeroes it.
// seed_digest_stored() stays true for the rest of the run once one was stored, so that
// encryption after signing keeps the signing digest.
void set_seed_digest(const std::uint8_t digest[16]);
[[nodiscard]] bool seed_digest_stored();

// Fills buffer[first_index..23] with session key material: bytes 0-15 the IDEA key,
// 16-23 the random prefix bytes. Falls back to keystrokes ("Preparing random session
// key...") when the seed file is missing or short; renews the seed file. Returns 16; -1
// on a worker thread whose run stopped while the keystrokes were asked for
// (stop_requested): no key is made and the seed file is left as it was.
[[nodiscard]] int make_session_key(std::uint8_t buffer[24], int first_index);

// Forgets what this run did with the seed file and digest. For tests.
void seed_file_reset() noexcept;

}  // namespace qex
