// IDEA and its CFB mode: published known answers, the resync cases of our independent
// reference (vectors/idea_ref.py), splits and round trips, the data stream with its
// random prefix, and the equality of all block kernels.

#include "crypto/idea_cfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/raii.h"
#include "support/cipher_test_util.h"

namespace qex {
namespace {

using bytes = test::byte_vector;
using record = test::vec_record;
using test::from_hex;
using test::random_bytes;
using test::read_vec;
using test::test_scale;
using test::test_seed;

// A view, not a copy: k has to outlive the span and hold at least 16 bytes, since its length is
// not checked here.
std::span<const std::uint8_t, 16> key16(const bytes& k) {
  return std::span<const std::uint8_t, 16>(k.data(), 16);
}

// Kernels this machine cannot run are left out, so the loops over this list compare fewer of them
// instead of failing.
std::vector<idea_kernel> available_kernels() {
  std::vector<idea_kernel> out;
  for (auto k : {idea_kernel::single, idea_kernel::interleaved4, idea_kernel::avx2}) {
    if (idea_kernel_available(k)) {
      out.push_back(k);
    }
  }
  return out;
}

// Puts the default kernel back after a test that switched it.
class kernel_guard {
 public:
  // idea_use_kernel returns the kernel it replaces, so one call both switches and remembers. The
  // destructor restores it even when a failed ASSERT leaves the scope early.
  explicit kernel_guard(idea_kernel k) : m_old(idea_use_kernel(k)) {}
  ~kernel_guard() { idea_use_kernel(m_old); }

 private:
  idea_kernel m_old;
};

// ---- known answers --------------------------------------------------------------------

class IdeaKnownAnswer : public ::testing::TestWithParam<record> {};

TEST_P(IdeaKnownAnswer, EveryKernelGivesThePublishedBlock) {
  const bytes key = from_hex(test::field(GetParam(), "Key"));
  const bytes in = from_hex(test::field(GetParam(), "In"));
  const bytes expect = from_hex(test::field(GetParam(), "Out"));
  std::uint16_t z[IDEA_SUBKEYS];
  idea_key_schedule(key16(key), z);

  bytes out(8);
  idea_encrypt_block(in.data(), out.data(), z);
  EXPECT_EQ(out, expect);
  bytes same = in;
  idea_encrypt_block(same.data(), same.data(), z);
  EXPECT_EQ(same, expect) << "in place";

  // 37 copies: whole groups of 16 and of 4 and a remainder on every kernel.
  bytes many;
  bytes want;
  // 37 is 2 * 16 + 4 + 1, or 9 * 4 + 1 for a kernel that takes four at a time. The copies are
  // identical, so one wrong lane shows as a differing block.
  for (int i = 0; i < 37; ++i) {
    many.insert(many.end(), in.begin(), in.end());
    want.insert(want.end(), expect.begin(), expect.end());
  }
  for (auto k : available_kernels()) {
    kernel_guard g(k);
    bytes got(many.size());
    idea_encrypt_blocks(many.data(), got.data(), 37, z);
    EXPECT_EQ(got, want) << "kernel " << static_cast<int>(k);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, IdeaKnownAnswer, ::testing::ValuesIn(read_vec("idea.vec")),
                         [](const auto& info) { return "vector" + std::to_string(info.index); });

TEST(IdeaKeySchedule, FollowsTheRotationByTwentyFiveBits) {
  // The designers' worked example: key words 1..8 give subkeys 9..16 of
  // 0400 0600 0800 0a00 0c00 0e00 1000 0200 and the last four 0080 00c0 0100 0140.
  const bytes key = from_hex("00010002000300040005000600070008");
  std::uint16_t z[IDEA_SUBKEYS];
  idea_key_schedule(key16(key), z);
  // 25 bits are one word and 9 bits, so subkey 9 starts with the low 7 bits of key word 2: 0002 <<
  // 9 is 0400. The eighth one wraps round to key word 1: 0001 << 9 is 0200.
  const std::uint16_t second[8] = {0x0400, 0x0600, 0x0800, 0x0a00, 0x0c00, 0x0e00, 0x1000, 0x0200};
  // After six rotations the key has turned by 150 bits, which is 22 modulo 128, or one word and 6
  // bits. Key word 2 then gives 0002 << 6, which is 0080.
  const std::uint16_t last[4] = {0x0080, 0x00c0, 0x0100, 0x0140};
  for (int i = 0; i < 8; ++i) {
    // The first eight subkeys are the key words themselves, read high byte first.
    EXPECT_EQ(z[i], i + 1);
    EXPECT_EQ(z[8 + i], second[i]);
  }
  // The 52 subkeys are six full groups of eight and these four from the seventh.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(z[48 + i], last[i]);
  }
}

// ---- CFB ------------------------------------------------------------------------------

TEST(CfbResync, MatchesTheIndependentReference) {
  for (const auto& r : read_vec("cfb_resync.vec")) {
    const bytes key = from_hex(test::field(r, "Key"));
    const bytes plain = from_hex(test::field(r, "Plain"));
    const bytes cipher = from_hex(test::field(r, "Cipher"));
    std::vector<std::size_t> pieces;
    // The field holds decimal numbers with one character between them. stoul reports how many
    // characters it used, and the extra 1 steps over the separator; after the last number pos
    // lands past the end and the loop stops.
    for (std::size_t pos = 0; pos < test::field(r, "Pieces").size();) {
      std::size_t used = 0;
      pieces.push_back(std::stoul(test::field(r, "Pieces").substr(pos), &used));
      pos += used + 1;
    }
    for (auto k : available_kernels()) {
      kernel_guard g(k);
      cfb_context enc;
      cfb_context dec;
      cfb_init(enc, key16(key));
      cfb_init(dec, key16(key));
      bytes got(plain.size());
      bytes back(plain.size());
      std::size_t pos = 0;
      // Both sides must resync at the same offsets, or their registers part ways. Decryption reads
      // the reference cipher text rather than got, so an encryption error cannot hide one in
      // decryption.
      for (std::size_t n : pieces) {
        cfb_encrypt(enc, plain.data() + pos, got.data() + pos, n);
        cfb_resync(enc);
        cfb_decrypt(dec, cipher.data() + pos, back.data() + pos, n);
        cfb_resync(dec);
        pos += n;
      }
      EXPECT_EQ(got, cipher) << test::field(r, "Key") << " " << test::field(r, "Pieces");
      EXPECT_EQ(back, plain) << test::field(r, "Key") << " " << test::field(r, "Pieces");
      cfb_wipe(enc);
      cfb_wipe(dec);
      // Nothing of the key or the stream is left: subkeys, registers and count.
      const auto* left = reinterpret_cast<const std::uint8_t*>(&dec);
      // The comparison covers the whole object as raw bytes, so cfb_wipe has to clear all of it
      // and not just the fields in use.
      EXPECT_EQ(bytes(left, left + sizeof dec), bytes(sizeof dec, 0));
    }
  }
}

TEST(CfbResync, AfterThePrefixTheNextBlockIsTheCipherOfItsLastEightBytes) {
  const bytes key = from_hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  cfb_context c;
  cfb_init(c, key16(key));
  bytes data(18, 0);  // zeros: the cipher bytes are the key stream itself
  // Ten bytes are one block and two bytes of the next. Without the resync the following bytes
  // would use up the six key stream bytes left over; with it they start a new block.
  cfb_encrypt(c, data.data(), data.data(), 10);
  cfb_resync(c);
  cfb_encrypt(c, data.data() + 10, data.data() + 10, 8);
  std::uint16_t z[IDEA_SUBKEYS];
  idea_key_schedule(key16(key), z);
  std::uint8_t expect[8];
  // The last eight of the ten prefix bytes start at offset 2. They are the register after the
  // resync, and as the plain text is zero, their encryption is exactly what stands at offsets 10
  // to 17.
  idea_encrypt_block(data.data() + 2, expect, z);
  EXPECT_EQ(0, std::memcmp(expect, data.data() + 10, 8));
  cfb_wipe(c);
}

// The parameter is the length of the stream in bytes.
class CfbLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CfbLength, AnySplitGivesTheSameStreamAndDecryptionInvertsIt) {
  const std::size_t n = GetParam();
  // The seed depends on the length alone, so a failing length fails again with the same key and
  // data: length 8 gives seed 63353.
  std::mt19937 rng(static_cast<unsigned>(n) * 7919u + 1);
  const bytes key = random_bytes(rng, 16);
  const bytes plain = random_bytes(rng, n);

  cfb_context c;
  cfb_init(c, key16(key));
  bytes whole(n);
  cfb_encrypt(c, plain.data(), whole.data(), n);

  // The steps lie below, on and above the 8-byte block, so calls begin at varied positions within
  // it; 100 leaves whole blocks between two ragged ends.
  for (std::size_t step : {1, 3, 7, 8, 9, 100}) {
    // The context carries its position in the stream, so it has to be set up again before the
    // stream is run from its start.
    cfb_init(c, key16(key));
    bytes pieces = plain;  // in place, piece by piece
    for (std::size_t pos = 0; pos < n; pos += step) {
      cfb_encrypt(c, pieces.data() + pos, pieces.data() + pos, std::min(step, n - pos));
    }
    EXPECT_EQ(pieces, whole) << "encrypt step " << step;

    for (auto k : available_kernels()) {
      kernel_guard g(k);
      cfb_init(c, key16(key));
      // Decrypting in place is the harder case: the register needs the cipher bytes, which must be
      // taken before the plain text overwrites them.
      bytes back = whole;
      for (std::size_t pos = 0; pos < n; pos += step) {
        cfb_decrypt(c, back.data() + pos, back.data() + pos, std::min(step, n - pos));
      }
      EXPECT_EQ(back, plain) << "decrypt step " << step << " kernel " << static_cast<int>(k);
    }
  }
  // The whole stream in one call and into a separate buffer gives a kernel its longest run of
  // blocks.
  for (auto k : available_kernels()) {
    kernel_guard g(k);
    cfb_init(c, key16(key));
    bytes back(n);
    cfb_decrypt(c, whole.data(), back.data(), n);
    EXPECT_EQ(back, plain) << "kernel " << static_cast<int>(k);
  }
  cfb_wipe(c);
}

// The lengths sit around one block and around 4096 bytes. With 0 the vectors are empty and data()
// may be null, which the calls have to accept along with a zero count.
INSTANTIATE_TEST_SUITE_P(Lengths, CfbLength, ::testing::Values(0, 1, 7, 8, 9, 4095, 4096, 4097));

// Any bytes are a valid CFB cipher text, so random ones will do. No expected plain text is needed:
// the kernels are held against one another.
TEST(CfbKernels, DecryptionIsByteIdenticalOnRandomStreams) {
  std::mt19937 rng(test_seed());
  const auto kernels = available_kernels();
  for (int round = 0; round < 50 * test_scale(); ++round) {
    const bytes key = random_bytes(rng, 16);
    const bytes cipher = random_bytes(rng, rng() % 5000);
    // A random split with resyncs, so that the bulk path starts from every register state.
    std::vector<std::size_t> pieces;
    for (std::size_t left = cipher.size(); left > 0;) {
      // A draw of 0 adds an empty piece, which still counts in the resync rhythm below.
      const std::size_t p = std::min<std::size_t>(left, rng() % 700);
      pieces.push_back(p);
      left -= p;
    }
    std::vector<bytes> outs;
    std::vector<cfb_context> ends;
    for (auto k : kernels) {
      kernel_guard g(k);
      cfb_context c;
      cfb_init(c, key16(key));
      bytes out(cipher.size());
      std::size_t pos = 0;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        cfb_decrypt(c, cipher.data() + pos, out.data() + pos, pieces[i]);
        // A resync follows the pieces with index 2, 5, 8 and so on, so some pieces continue a
        // partly used block and others start afresh.
        if (i % 3 == 2) {
          cfb_resync(c);
        }
        pos += pieces[i];
      }
      outs.push_back(out);
      // The final context is kept as well: a kernel could give the right bytes and still leave a
      // register that spoils the next call.
      ends.push_back(c);
    }
    // The first available kernel is the yardstick; with just one there is nothing to compare. The
    // number in the message is an index into the list, not the value of the enumerator.
    for (std::size_t i = 1; i < outs.size(); ++i) {
      ASSERT_EQ(outs[i], outs[0]) << "round " << round << " kernel " << i;
      ASSERT_EQ(0, std::memcmp(&ends[i], &ends[0], sizeof(cfb_context))) << "round " << round;
    }
  }
}

// ---- the data stream with its random prefix --------------------------------------------

class CfbFile : public ::testing::Test {
 protected:
  // A fixed seed gives all tests of the fixture the same key block: 16 key bytes, then the 8 bytes
  // that open the prefix.
  void SetUp() override {
    std::mt19937 rng(12345);
    const bytes b = random_bytes(rng, 24);
    std::copy(b.begin(), b.end(), m_key.begin());
  }

  // Gives a temporary file positioned at its start, owned by the caller and gone once closed. An
  // empty vector skips the write because its data() may be null.
  static file_ptr with(const bytes& data) {
    file_ptr f(std::tmpfile());
    if (!data.empty()) {
      std::fwrite(data.data(), 1, data.size(), f.get());
    }
    std::rewind(f.get());
    return f;
  }

  // A stream open for both needs a repositioning between writing and reading; the rewind does that
  // and also flushes what is buffered. ch is an int so that a 0xff byte is not taken for EOF.
  static bytes contents(std::FILE* f) {
    std::rewind(f);
    bytes out;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
      out.push_back(static_cast<std::uint8_t>(ch));
    }
    return out;
  }

  // The length given is that of the plain text; the result is longer by the prefix.
  bytes encrypt(const bytes& plain) {
    auto in = with(plain);
    file_ptr out(std::tmpfile());
    EXPECT_EQ(0, cfb_crypt_file(m_key, false, in.get(), out.get(),
                                static_cast<std::uint32_t>(plain.size())));
    return contents(out.get());
  }

  // length counts cipher bytes, prefix included. plain receives whatever was written even when the
  // call fails, so that tests can look at partial output.
  int decrypt(const bytes& cipher, std::uint32_t length, bytes& plain) {
    auto in = with(cipher);
    file_ptr out(std::tmpfile());
    const int r = cfb_crypt_file(m_key, true, in.get(), out.get(), length);
    plain = contents(out.get());
    return r;
  }

  std::array<std::uint8_t, 24> m_key{};
};

TEST_F(CfbFile, RoundTripsBehindTheTenBytePrefix) {
  std::mt19937 rng(99);
  for (std::size_t n : {0, 1, 9, 4095, 4096, 4097, 10000}) {
    const bytes plain = random_bytes(rng, n);
    const bytes cipher = encrypt(plain);
    // Fatal, because the code below reads ten bytes of the cipher without looking at its size.
    ASSERT_EQ(cipher.size(), n + CFB_PREFIX_SIZE);

    // The prefix is the 8 random bytes of the key block and copies of the last two.
    cfb_context c;
    cfb_init(c, std::span<const std::uint8_t, 16>(m_key.data(), 16));
    std::uint8_t prefix[10];
    // The prefix comes out with plain CFB under the first 16 bytes of the key block. It is the
    // start of the stream, so no resync comes before it.
    cfb_decrypt(c, cipher.data(), prefix, 10);
    cfb_wipe(c);
    EXPECT_EQ(0, std::memcmp(prefix, m_key.data() + 16, 8));
    EXPECT_EQ(prefix[8], prefix[6]);
    EXPECT_EQ(prefix[9], prefix[7]);

    bytes back;
    EXPECT_EQ(0, decrypt(cipher, static_cast<std::uint32_t>(cipher.size()), back)) << n;
    EXPECT_EQ(back, plain) << n;
    EXPECT_EQ(0, decrypt(cipher, CFB_LENGTH_TO_END, back)) << "to the end, " << n;
    EXPECT_EQ(back, plain) << "to the end, " << n;
  }
}

// A long stream is deciphered in chunks of 256 KiB on several cores (on one core, block
// after block): the same bytes either way, for every size around a chunk's end and for
// more chunks than are in flight at once.
TEST_F(CfbFile, LongStreamsDecipherAsOneStream) {
  constexpr std::size_t CHUNK = 256 * 1024;
  std::mt19937 rng(7);
  // The prefix adds ten bytes: CHUNK - 10 plain bytes make exactly 262144 cipher bytes, and the
  // sizes beside it make one less and one more. 2 * CHUNK - 10 fills two chunks exactly.
  for (std::size_t n : {CHUNK - 11, CHUNK - 10, CHUNK - 9, CHUNK + 1, 2 * CHUNK - 10, 3 * CHUNK + 5,
                        40 * CHUNK + 3}) {
    const bytes plain = random_bytes(rng, n);
    const bytes cipher = encrypt(plain);
    bytes back;
    EXPECT_EQ(0, decrypt(cipher, static_cast<std::uint32_t>(cipher.size()), back)) << n;
    EXPECT_TRUE(back == plain) << n;
    EXPECT_EQ(0, decrypt(cipher, CFB_LENGTH_TO_END, back)) << "to the end, " << n;
    EXPECT_TRUE(back == plain) << "to the end, " << n;
    // A length beyond the file: all that is there is still deciphered.
    EXPECT_EQ(CFB_DAMAGED, decrypt(cipher, static_cast<std::uint32_t>(cipher.size() + 1), back));
    EXPECT_TRUE(back == plain) << "short, " << n;
  }
}

TEST_F(CfbFile, AFailedWriteOfALongDecryptionGivesTheDamagedResult) {
  // 5 MiB are 20 chunks of 256 KiB, so the failure comes with much of the stream still to be
  // deciphered.
  const bytes cipher = encrypt(bytes(5 << 20, 3));
  auto in = with(cipher);
  file_ptr full(std::fopen("/dev/full", "wb"));
  ASSERT_NE(full, nullptr);
  // Unbuffered, so that the device's refusal shows at the write itself and not at a later flush or
  // close. Opening /dev/full succeeds; writing to it fails for lack of space.
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(CFB_DAMAGED, cfb_crypt_file(m_key, true, in.get(), full.get(), CFB_LENGTH_TO_END));
}

TEST_F(CfbFile, EncryptingToTheEndTakesTheWholeInput) {
  const bytes plain(5000, 0x41);
  auto in = with(plain);
  file_ptr out(std::tmpfile());
  ASSERT_EQ(0, cfb_crypt_file(m_key, false, in.get(), out.get(), CFB_LENGTH_TO_END));
  const bytes cipher = contents(out.get());
  // Two encryptions can be compared because the prefix bytes come from the key block and are not
  // drawn anew for each call.
  EXPECT_EQ(cipher, encrypt(plain));
}

TEST_F(CfbFile, AWrongKeyIsRefusedBeforeAnyDataIsWritten) {
  const bytes cipher = encrypt(bytes(100, 7));
  // Byte 3 belongs to the 16 cipher key bytes, not to the 8 that fill the prefix, so the stored
  // stream stays intact and just the key is wrong.
  m_key[3] ^= 1;
  bytes back;
  EXPECT_EQ(CFB_WRONG_KEY, decrypt(cipher, static_cast<std::uint32_t>(cipher.size()), back));
  EXPECT_TRUE(back.empty());
}

TEST_F(CfbFile, ShortOrDamagedStreamsGiveTheDamagedResult) {
  const bytes cipher = encrypt(bytes(100, 7));
  bytes back;
  // A known length below the prefix size fails at once, without reading.
  for (std::uint32_t len = 0; len < CFB_PREFIX_SIZE; ++len) {
    auto in = with(cipher);
    file_ptr out(std::tmpfile());
    EXPECT_EQ(CFB_DAMAGED, cfb_crypt_file(m_key, true, in.get(), out.get(), len)) << len;
    // The position is still 0, which shows that the length was refused before the input was
    // touched.
    EXPECT_EQ(0, std::ftell(in.get())) << len;
  }
  // The file ends inside the prefix.
  const bytes stub(cipher.begin(), cipher.begin() + 9);
  // 110 is the true length, 10 + 100, so the missing bytes alone cause the failure, and it has to
  // be noticed with the length known and unknown.
  EXPECT_EQ(CFB_DAMAGED, decrypt(stub, 110, back));
  EXPECT_EQ(CFB_DAMAGED, decrypt(stub, CFB_LENGTH_TO_END, back));
  // The file ends before the length given.
  EXPECT_EQ(CFB_DAMAGED, decrypt(cipher, 111, back));
  // 111 is one byte more than the stream has. The result reports the damage, yet all 100 plain
  // bytes have been written, so a caller must not take output for success.
  EXPECT_EQ(back, bytes(100, 7)) << "what was there is still deciphered";
}

TEST_F(CfbFile, AFailedWriteGivesTheDamagedResult) {
  auto in = with(bytes(9000, 1));
  file_ptr full(std::fopen("/dev/full", "wb"));
  ASSERT_NE(full, nullptr);
  // As above, no buffer: 9000 bytes could otherwise partly wait in memory until the close.
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(CFB_DAMAGED, cfb_crypt_file(m_key, false, in.get(), full.get(), 9000));
}

}  // namespace
}  // namespace qex
