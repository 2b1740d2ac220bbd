#include "env/textcopy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/raii.h"
#include "crypto/md5.h"
#include "env/paths.h"
#include "scratch_dir.h"
#include "support/harness.h"
#include "support/pending_break.h"

namespace qex {
namespace {

using test::in_child;
using test::read_file;
using test::write_file;

// A copy routine with its options bound.
using copy_routine = std::function<int(std::FILE*, std::FILE*, std::uint32_t)>;

copy_routine to_canonical(bool strip) {
  return [strip](std::FILE* in, std::FILE* out, std::uint32_t count) {
    return copy_to_canonical_text(in, out, count, {.strip_trailing_spaces = strip});
  };
}

copy_routine from_canonical() {
  return [](std::FILE* in, std::FILE* out, std::uint32_t count) {
    return copy_from_canonical_text(in, out, count, {});
  };
}

class Copies : public test::scratch_dir_test {
 protected:
  // Runs one copy routine from a file holding input to a new file; returns the output.
  std::string through(const copy_routine& copy, const std::string& input,
                      std::uint32_t count = UINT32_MAX, int* status = nullptr) {
    write_file("in.bin", input);
    file_ptr in(std::fopen("in.bin", "rb"));
    file_ptr out(std::fopen("out.bin", "wb"));
    const int st = copy(in.get(), out.get(), count);
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_EQ(st, 0);
    }
    out.reset();
    return read_file("out.bin");
  }
};

// The canonical form by the rules themselves, one byte at a time.
std::string canonical_model(const std::string& in, bool strip) {
  std::string out;
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      continue;  // CR LF reads as LF
    }
    if (strip && c == ' ') {
      ++spaces;
    } else if (c == '\n') {
      spaces = 0;
      out += "\r\n";
    } else {
      out.append(spaces, ' ');
      spaces = 0;
      out += c;
    }
  }
  return out;
}

TEST_F(Copies, CanonicalTextCases) {
  struct row {
    const char* in;
    bool strip;
    const char* out;
  };
  const row rows[] = {
      {"a  \nb  ", true, "a\r\nb"},
      {"a  \nb  ", false, "a  \r\nb  "},
      {"a\r\nb\r\n", false, "a\r\nb\r\n"},
      {"a\rb", false, "a\rb"},
      {"a\r", false, "a\r"},
      {"\r\r\n", false, "\r\r\n"},
      {"a \r\n", true, "a\r\n"},
      {"a \rb \r", true, "a \rb \r"},
      {"", false, ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(through(to_canonical(r.strip), r.in), r.out) << r.in << " strip " << r.strip;
  }
  EXPECT_EQ(through(from_canonical(), "a\r\nb\r\r\nc\r"), "a\nb\nc");
  EXPECT_EQ(through(to_canonical(false), "ab\ncd\n", 4), "ab\r\nc");
}

// Long runs of spaces are written in pieces (no buffer overrun), and line ends split
// across the 4096-byte blocks are still recognised.
TEST_F(Copies, BlockBoundariesAndLongSpaceRuns) {
  const std::string spaces_then_text = std::string(20000, ' ') + "x" + std::string(9000, ' ');
  EXPECT_EQ(through(to_canonical(true), spaces_then_text), std::string(20000, ' ') + "x");
  for (std::size_t at : {4094u, 4095u, 4096u, 8191u}) {
    const std::string in = std::string(at, 'a') + " \r\n" + "b";
    for (bool strip : {false, true}) {
      EXPECT_EQ(through(to_canonical(strip), in), canonical_model(in, strip))
          << "at " << at << " strip " << strip;
    }
  }
}

TEST_F(Copies, CanonicalTextAgreesWithTheRulesOnRandomText) {
  const char* scale = std::getenv("QEX_TEST_SCALE");
  const int rounds = 20 * (scale != nullptr ? std::max(1, std::atoi(scale)) : 1);
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const char alphabet[] = {'a', ' ', ' ', '\r', '\n', 'z'};
  for (int round = 0; round < rounds; ++round) {
    std::string in(rng() % 20000, '\0');
    for (char& c : in) {
      c = alphabet[rng() % sizeof alphabet];
    }
    const bool strip = (round & 1) != 0;
    const std::string out = through(to_canonical(strip), in);
    ASSERT_EQ(out, canonical_model(in, strip)) << "seed " << seed << " round " << round;
    std::string back = out;
    std::erase(back, '\r');
    ASSERT_EQ(through(from_canonical(), out), back) << "seed " << seed;
  }
}

TEST_F(Copies, CopyBytesCountsAndPositions) {
  std::string data(10000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  EXPECT_EQ(through(copy_bytes, data), data);
  EXPECT_EQ(through(copy_bytes, data, 4097), data.substr(0, 4097));
  EXPECT_EQ(through(copy_bytes, data, 0), "");

  write_file("in.bin", data);
  file_ptr in(std::fopen("in.bin", "rb"));
  file_ptr out(std::fopen("out.bin", "wb"));
  EXPECT_EQ(copy_bytes_from(in.get(), out.get(), 100, 5000), 0);
  out.reset();
  EXPECT_EQ(read_file("out.bin"), data.substr(5000, 100));
  std::fseek(in.get(), 1234, SEEK_SET);
  EXPECT_EQ(bytes_remaining(in.get()), 10000u - 1234u);
  EXPECT_EQ(std::ftell(in.get()), 1234);
}

TEST_F(Copies, WholeFileCopiesAndCanonicalisation) {
  write_file("text.txt", "one  \r\ntwo\n");
  EXPECT_EQ(copy_file_by_name("text.txt", "copy.txt"), 0);
  EXPECT_EQ(read_file("copy.txt"), "one  \r\ntwo\n");
  EXPECT_EQ(canonicalize_text_file("text.txt", "canon.txt", false), 0);
  EXPECT_EQ(read_file("canon.txt"), "one  \r\ntwo\r\n");
  EXPECT_EQ(canonicalize_text_file("text.txt", "stripped.txt", true), 0);
  EXPECT_EQ(read_file("stripped.txt"), "one\r\ntwo\r\n");
  EXPECT_EQ(copy_file_by_name("missing.txt", "copy2.txt"), -1);
  EXPECT_EQ(copy_file_by_name("text.txt", "no/dir/copy.txt"), -1);
}

TEST_F(Copies, MoveFileFailureKeepsTheSource) {
  write_file("src.bin", "data");
  EXPECT_EQ(move_file("src.bin", "no/such/dir/dst.bin"), -1);
  EXPECT_EQ(read_file("src.bin"), "data");
  EXPECT_EQ(move_file("missing.bin", "dst.bin"), -1);
  EXPECT_FALSE(path_exists("dst.bin"));
  EXPECT_EQ(move_file("src.bin", "dst.bin"), 0);
  EXPECT_EQ(read_file("dst.bin"), "data");
  EXPECT_FALSE(path_exists("src.bin"));
}

TEST_F(Copies, FullDeviceIsDiskFull) {
  write_file("big.bin", std::string(100000, 'x'));
  EXPECT_EQ(copy_file_by_name("big.bin", "/dev/full"), -1);
  EXPECT_EQ(messages(), "\nDisk full.\n");
}

// A file size limit makes writes fail the way a full disk does; the partial output of
// a failed move is removed and the source kept.
TEST_F(Copies, FileSizeLimitFailsCopiesAndMoves) {
  const std::string data(200000, 'q');
  write_file("big.bin", data);
  struct stat here {
  }, shm{};
  const bool cross =
      ::stat(".", &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
  const std::string far = "/dev/shm/qf_limit_" + std::to_string(::getpid());
  const int result = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{50000, 50000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (copy_file_by_name("big.bin", "copy.bin") != -1) {
      return 1;
    }
    if (canonicalize_text_file("big.bin", "canon.bin", false) != -1) {
      return 2;
    }
    if (cross && move_file("big.bin", far) != -1) {
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("big.bin"), data);
  if (cross) {
    EXPECT_FALSE(path_exists(far));
  }
  const std::string text = messages();
  EXPECT_NE(text.find("\nFile write error.\n"), std::string::npos) << text;
}

// A move into a file behind a link is written in place: when it fails, the link stays
// and the file behind it keeps none of the partial copy; the source is kept.
TEST_F(Copies, FailedMoveThroughALinkLeavesNoPartialCopy) {
  const std::string data(200000, 'q');
  write_file("big.bin", data);
  write_file("target", "old");
  ASSERT_EQ(::symlink("target", "link"), 0);
  const int result = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{50000, 50000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return move_file("big.bin", "link", /*through_link=*/true) == -1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("big.bin"), data);
  EXPECT_EQ(output_target_of("link"), output_target::LINKED);
  EXPECT_EQ(read_file("target"), "");
}

TEST_F(Copies, StandardStreams) {
  const std::string data = std::string(3000, 'z') + "\r\n";
  write_file("data.bin", data);
  const int result = in_child([&] {
    const int data_fd = ::open("data.bin", O_RDONLY);
    ::dup2(data_fd, 0);
    if (stdin_to_file("from_stdin.bin") != 0) {
      return 1;
    }
    std::fflush(stdout);
    const int fd = ::open("stdout.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    if (file_to_stdout("data.bin") != 0) {
      return 2;
    }
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
    if (file_to_stdout("data.bin") != -1) {
      return 3;
    }
    if (file_to_stdout("missing.bin") != -1) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file("from_stdin.bin"), data);
  EXPECT_EQ(read_file("stdout.bin"), data);
  EXPECT_EQ(messages(), "\aWrite error on stdout.\n");
}

// ---- the text test, wiping, memory -------------------------------------------------------

TEST_F(Copies, LooksLikeTextFile) {
  struct row {
    std::string bytes;
    bool text;
  };
  const row rows[] = {
      {"\f\x1b\f", true},
      {"plain text\r\n\ttabbed\x1a", true},
      {"\x80\xe9\xff high bytes", true},
      {std::string(1, '\0'), false},
      {"\x0e", false},
      {"text\x1f", false},
      {"", false},
      {"PK\x03\x04 rest", false},
      {std::string(600, 'a') + std::string(1, '\0'), true},  // beyond the first 512 bytes
  };
  for (const row& r : rows) {
    write_file("sample", r.bytes);
    EXPECT_EQ(looks_like_text_file("sample"), r.text) << r.bytes.size() << " bytes";
  }
  EXPECT_FALSE(looks_like_text_file("missing"));
}

// Every copy of a stage ends the run at the user's break instead of going on through a
// large file; the move that hands over a finished result completes.
TEST_F(Copies, ABreakRequestStopsTheCopiesButNotTheFinalMove) {
  const std::string data(100000, 'b');
  write_file("data.bin", data);
  const auto streams = [](std::function<int(std::FILE*, std::FILE*, std::uint32_t)> copy) {
    return [copy] {
      file_ptr in(std::fopen("data.bin", "rb"));
      file_ptr out(std::fopen("out.bin", "wb"));
      (void)copy(in.get(), out.get(), UINT32_MAX);
    };
  };
  const auto to_canonical = [](std::FILE* in, std::FILE* out, std::uint32_t n) {
    return copy_to_canonical_text(in, out, n, {});
  };
  const auto from_canonical = [](std::FILE* in, std::FILE* out, std::uint32_t n) {
    return copy_from_canonical_text(in, out, n, {});
  };
  const std::pair<const char*, std::function<void()>> copies[] = {
      {"copy_bytes", streams(copy_bytes)},
      {"copy_to_canonical_text", streams(to_canonical)},
      {"copy_from_canonical_text", streams(from_canonical)},
      {"copy_file_by_name", [] { (void)copy_file_by_name("data.bin", "out.bin"); }},
      {"canonicalize_text_file",
       [] { (void)canonicalize_text_file("data.bin", "out.bin", false); }},
      {"stdin_to_file",
       [] {
         ::dup2(::open("data.bin", O_RDONLY), 0);
         (void)stdin_to_file("out.bin");
       }},
      {"file_to_stdout",
       [] {
         ::dup2(::open("/dev/null", O_WRONLY), 1);
         (void)file_to_stdout("data.bin");
       }},
  };
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::with_break_pending(copy), test::BREAK_ENDED_IT);
  }

  struct stat here {
  }, shm{};
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm for a move that copies";
  }
  const std::string far = "/dev/shm/qf_break_" + std::to_string(::getpid());
  EXPECT_EQ(test::with_break_pending([&] {
              if (move_file("data.bin", far) != 0) {
                ::_exit(3);
              }
            }),
            test::BODY_RETURNED);
  EXPECT_EQ(read_file(far), data);
  EXPECT_FALSE(path_exists("data.bin"));
  ::unlink(far.c_str());
}

// A move that has to copy (across file systems) creates its target: a link in the
// target's place is not written through, and the source stays.
TEST_F(Copies, AMoveThatCopiesDoesNotFollowALinkAtTheTarget) {
  struct stat here {
  }, shm{};
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm for a move that copies";
  }
  const std::string victim = "/dev/shm/qf_victim_" + std::to_string(::getpid());
  const std::string link = "/dev/shm/qf_link_" + std::to_string(::getpid());
  write_file(victim, "the victim's file");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  write_file("data.bin", "the plaintext");
  EXPECT_EQ(move_file("data.bin", link), -1);
  EXPECT_EQ(read_file(victim), "the victim's file");
  EXPECT_EQ(read_file("data.bin"), "the plaintext");
  ::unlink(link.c_str());
  ::unlink(victim.c_str());
}

// A read error on standard input is no end of the data.
TEST_F(Copies, UnreadableStandardInputIsAFailure) {
  const int result = in_child([] {
    ::dup2(::open("/dev/null", O_WRONLY), 0);  // reading it fails
    return stdin_to_file("from_stdin.bin") == -1 ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// ---- canonical text made as it is read; digests taken while copying ------------------

std::string md5_hex_of(const std::string& data) {
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, data.data(), data.size());
  std::uint8_t digest[MD5_DIGEST_SIZE];
  md5_final(digest, ctx);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Texts that meet every case of the canonical form: line ends of each kind, a CR at the
// end, trailing blanks before line ends and at the end, lines across the 4096-byte
// blocks the copies read.
std::vector<std::string> canonical_samples() {
  std::vector<std::string> texts = {"", "a", "a\n", "a\r\nb\r", "x  \ny \r\n  \n  ", "\r"};
  std::mt19937 rng(5);
  const char pieces[] = {'a', ' ', '\n', '\r', 'b', ' ', ' '};
  for (const std::size_t size : {4095u, 4096u, 4097u, 20000u}) {
    std::string t(size, ' ');
    for (char& c : t) {
      c = pieces[rng() % sizeof pieces];
    }
    texts.push_back(t);
  }
  return texts;
}

// The reader gives the bytes the copy into canonical text writes, whatever the reads,
// and so does counting its length; going back to the start or to a position within it
// gives the same bytes again from there, and its end is the length.
TEST_F(Copies, CanonicalTextAsItIsReadEqualsTheCopy) {
  std::mt19937 rng(11);
  for (const bool strip : {false, true}) {
    for (const std::string& text : canonical_samples()) {
      SCOPED_TRACE(std::to_string(text.size()) + (strip ? " bytes, stripped" : " bytes"));
      const std::string copied = through(to_canonical(strip), text);
      file_ptr in(std::fopen("in.bin", "rb"));
      EXPECT_EQ(canonical_text_length(in.get(), UINT64_MAX, {.strip_trailing_spaces = strip}),
                copied.size());
      file_ptr reader = open_canonical_text("in.bin", {.strip_trailing_spaces = strip});
      ASSERT_TRUE(reader);
      std::string got;
      char buf[5000];
      std::size_t n;
      while ((n = std::fread(buf, 1, 1 + rng() % sizeof buf, reader.get())) > 0) {
        got.append(buf, n);
      }
      EXPECT_TRUE(got == copied);
      ASSERT_EQ(std::fseek(reader.get(), 0, SEEK_END), 0);
      EXPECT_EQ(std::ftell(reader.get()), static_cast<long>(copied.size()));
      const long middle = static_cast<long>(copied.size() / 2);
      ASSERT_EQ(std::fseek(reader.get(), middle, SEEK_SET), 0);
      got.clear();
      while ((n = std::fread(buf, 1, sizeof buf, reader.get())) > 0) {
        got.append(buf, n);
      }
      EXPECT_TRUE(got == copied.substr(static_cast<std::size_t>(middle)));
      std::rewind(reader.get());
      EXPECT_EQ(std::fgetc(reader.get()),
                copied.empty() ? EOF : static_cast<unsigned char>(copied[0]));
    }
  }
}

TEST_F(Copies, CanonicalTextOfAMissingFileIsNone) {
  EXPECT_FALSE(open_canonical_text("no such file", {}));
}

// A copy that digests covers every byte it read, even after its writes failed.
TEST_F(Copies, ADigestingCopyDigestsTheSourceWhateverTheWritesDo) {
  std::mt19937 rng(3);
  std::string data(100000, '\0');
  for (char& c : data) {
    c = static_cast<char>(rng());
  }
  write_file("in.bin", data);
  for (const char* target : {"out.bin", "/dev/full"}) {
    SCOPED_TRACE(target);
    file_ptr in(std::fopen("in.bin", "rb"));
    file_ptr out(std::fopen(target, "wb"));
    md5_context ctx;
    md5_init(ctx);
    const int result = copy_bytes_digested(in.get(), out.get(), UINT64_MAX, &ctx);
    std::fflush(out.get());
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_final(digest, ctx);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), sizeof digest), md5_hex_of(data));
    EXPECT_EQ(result, std::string(target) == "out.bin" ? 0 : -1);
  }
  EXPECT_EQ(read_file("out.bin"), data);
}

}  // namespace
}  // namespace qex
