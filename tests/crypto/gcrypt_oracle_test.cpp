// Differential tests against libgcrypt, an independent implementation used only here:
// random keys and streams of random lengths, compared byte for byte.

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/idea_cfb.h"
#include "crypto/md5.h"
#include "support/cipher_test_util.h"

namespace qex {
namespace {

using bytes = test::byte_vector;
using test::random_bytes;
using test::test_scale;
using test::test_seed;

// The handle keeps its CFB register from call to call, so an object serves one stream in one
// direction; the test opens a second one to decrypt. The destructor closes the handle, hence no
// copies.
class gcry_cfb {
 public:
  explicit gcry_cfb(const bytes& key) {
    // libgcrypt has to be initialised by this call before its other functions are used.
    gcry_check_version(nullptr);
    EXPECT_EQ(0u, gcry_cipher_open(&m_h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0));
    EXPECT_EQ(0u, gcry_cipher_setkey(m_h, key.data(), key.size()));
    // The oracle must start from the same register as cfb_init, which here means eight zero bytes.
    const std::uint8_t iv[8] = {};
    EXPECT_EQ(0u, gcry_cipher_setiv(m_h, iv, sizeof iv));
  }
  ~gcry_cfb() { gcry_cipher_close(m_h); }
  gcry_cfb(const gcry_cfb&) = delete;
  gcry_cfb& operator=(const gcry_cfb&) = delete;

  bytes encrypt(const bytes& in) {
    bytes out(in.size());
    EXPECT_EQ(0u, gcry_cipher_encrypt(m_h, out.data(), out.size(), in.data(), in.size()));
    return out;
  }
  bytes decrypt(const bytes& in) {
    bytes out(in.size());
    EXPECT_EQ(0u, gcry_cipher_decrypt(m_h, out.data(), out.size(), in.data(), in.size()));
    return out;
  }

 private:
  gcry_cipher_hd_t m_h = nullptr;
};

TEST(GcryptOracle, IdeaCfbAgreesOnRandomKeysAndLengths) {
  std::mt19937 rng(test_seed());
  std::vector<idea_kernel> kernels;
  for (auto k : {idea_kernel::single, idea_kernel::interleaved4, idea_kernel::avx2}) {
    if (idea_kernel_available(k)) {
      kernels.push_back(k);
    }
  }
  for (int round = 0; round < 100 * test_scale(); ++round) {
    const bytes key = random_bytes(rng, 16);
    const bytes plain = random_bytes(rng, rng() % 3000);
    gcry_cfb oracle(key);
    const bytes expect = oracle.encrypt(plain);

    // Our stream in random pieces (no resync: that step is ours alone).
    cfb_context c;
    cfb_init(c, std::span<const std::uint8_t, 16>(key.data(), 16));
    bytes got(plain.size());
    for (std::size_t pos = 0; pos < plain.size();) {
      // The draw is 0 to 39 bytes, so pieces end inside blocks, span several, or are empty; an
      // empty one leaves pos alone and the loop draws again.
      const std::size_t n = std::min<std::size_t>(plain.size() - pos, rng() % 40);
      cfb_encrypt(c, plain.data() + pos, got.data() + pos, n);
      pos += n;
    }
    ASSERT_EQ(got, expect) << "round " << round << " length " << plain.size();

    for (auto k : kernels) {
      // The old kernel is put back before the assertion, because a failed ASSERT returns from the
      // test at once and would leave the switched kernel to later tests.
      const idea_kernel old = idea_use_kernel(k);
      cfb_init(c, std::span<const std::uint8_t, 16>(key.data(), 16));
      bytes back(expect.size());
      cfb_decrypt(c, expect.data(), back.data(), back.size());
      idea_use_kernel(old);
      ASSERT_EQ(back, plain) << "round " << round << " kernel " << static_cast<int>(k);
    }
    // The first oracle's register has moved on with the encryption, so decrypting from the start
    // needs a fresh handle.
    gcry_cfb oracle2(key);
    ASSERT_EQ(oracle2.decrypt(got), plain) << "round " << round;
    cfb_wipe(c);
  }
}

TEST(GcryptOracle, Md5AgreesOnRandomMessagesFedInRandomPieces) {
  std::mt19937 rng(test_seed());
  for (int round = 0; round < 200 * test_scale(); ++round) {
    const bytes msg = random_bytes(rng, rng() % 5000);
    std::uint8_t expect[16];
    gcry_md_hash_buffer(GCRY_MD_MD5, expect, msg.data(), msg.size());

    md5_context ctx;
    md5_init(ctx);
    for (std::size_t pos = 0; pos < msg.size();) {
      // Pieces of 0 to 199 bytes fall short of, fill and overrun the 64-byte block, with partial
      // blocks carried over between calls.
      const std::size_t n = std::min<std::size_t>(msg.size() - pos, rng() % 200);
      md5_update(ctx, msg.data() + pos, n);
      pos += n;
    }
    std::uint8_t got[16];
    md5_final(got, ctx);
    ASSERT_EQ(0, std::memcmp(got, expect, 16)) << "round " << round << " length " << msg.size();
  }
}

}  // namespace
}  // namespace qex
