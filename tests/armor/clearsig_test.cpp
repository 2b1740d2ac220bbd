// The clear-signed rebuild on real files: the signed text read back from its armored
// form (escapes, line ends, over-long lines, where the signature begins), the refusals,
// and the literal packet the text becomes.

#include "armor/clearsig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/process_state.h"
#include "env/paths.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"

namespace qex {
namespace {

namespace fs = std::filesystem;

// Runs copy_clear_text on small armored files and checks the temporary text file it leaves, then
// gives such a file to append_clear_literal and compares the packet bytes written. The fixture
// gives each test a fresh directory, used for temporaries too, and points run.message_stream at a
// capture file, so printed messages and leftover files can both be checked. Each call to
// messages() empties the capture, so a case sees only its own output.
constexpr const char* SIG_BEGIN = "-----BEGIN QEX SIGNATURE-----";

class ClearSig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qexclearXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    set_temp_dir(m_dir + "/");
    set_output_dir(path("out"));
    mutable_settings() = settings_state{};
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
  }
  void TearDown() override {
    // The order matters: temporaries go while their directory still exists, and the message stream
    // is back on stderr before the capture file is closed.
    remove_all_temps();
    run.message_stream = stderr;
    std::fclose(m_messages);
    fs::remove_all(m_dir);
  }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string write(const std::string& name, const std::string& data) const {
    std::ofstream f(path(name), std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path(name);
  }

  // A file that cannot be opened also reads as an empty string.
  static std::string slurp(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Everything printed so far; the capture starts again.
  std::string messages() {
    std::fflush(m_messages);
    std::rewind(m_messages);
    std::string s;
    for (int c; (c = std::getc(m_messages)) != EOF;) {
      s.push_back(static_cast<char>(c));
    }
    // Closing a tmpfile deletes it, so run.message_stream must get the new stream before anything
    // else is printed.
    std::fclose(m_messages);
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    return s;
  }

  bool no_temporaries() const {
    for (const auto& e : fs::directory_iterator(m_dir)) {
      if (e.path().filename().string().find(".$") != std::string::npos) {
        return false;
      }
    }
    return true;
  }

  static line_source open(const std::string& name) {
    return line_source(file_ptr(std::fopen(name.c_str(), "rb")), name);
  }

  std::string m_dir;
  std::FILE* m_messages = nullptr;
};

// What follows the SIGNED MESSAGE line, and the text it holds.
TEST_F(ClearSig, TheSignedTextIsReadBackUpToItsSignature) {
  const std::string long_line(100, 'x');
  // The empty line that opens each armored text separates it from the SIGNED MESSAGE line and is
  // counted: in the first case it, two text lines and the BEGIN line make 4. The line end before
  // the signature is not part of the text, and CR LF or CR inside it come back as LF.
  struct {
    const char* what;
    std::string armored;  // after the SIGNED MESSAGE line, up to the signature's BEGIN
    std::string text;
    std::uint32_t lines;  // counted, the BEGIN line of the signature included
  } cases[] = {
      {"LF lines, none after the last", "\nDear Bob,\nbye\n", "Dear Bob,\nbye", 4},
      {"CR LF lines", "\r\none\r\ntwo\r\n", "one\ntwo", 4},
      {"CR lines", "\rone\rtwo\r", "one\ntwo", 4},
      {"dash escapes removed once", "\n- - x\n- From here\n- -- \nfrom me\n",
       "- x\nFrom here\n-- \nfrom me", 6},
      {"a dash without its blank is kept", "\n-x\n--\n", "-x\n--", 4},
      {"trailing blanks kept until canonical form", "\nspaces   \n\t\n", "spaces   \n\t", 4},
      {"empty lines inside the text", "\na\n\n\nb\n", "a\n\n\nb", 6},
      {"no text at all", "\n", "", 2},
      {"an over-long line copied whole", "\n" + long_line + "\nend\n", long_line + "\nend", 4},
      {"an over-long escaped line", "\n- -" + long_line + "\r\n", "-" + long_line, 3},
      {"a line of exactly 79 characters", "\n" + std::string(79, 'y') + "\nz\n",
       std::string(79, 'y') + "\nz", 4},
  };
  for (const auto& c : cases) {
    // The second form has 29 + 90 = 119 characters, more than the 79 a line source keeps. It must
    // still be recognised, and its tail must not turn up as the next line.
    for (const std::string begin_line :
         {std::string(SIG_BEGIN), std::string(SIG_BEGIN) + std::string(90, '-')}) {
      const std::string name = write("signed.asc", c.armored + begin_line + "\r\nVersion: 1\n");
      line_source src = open(name);
      const clear_text_result r = copy_clear_text(src);
      ASSERT_EQ(r.status, 0) << c.what << messages();
      ASSERT_FALSE(r.text_name.empty());
      EXPECT_EQ(slurp(r.text_name), c.text) << c.what;
      EXPECT_EQ(src.line_count(), c.lines) << c.what;
      // The source stands at the signature's header lines, the BEGIN line passed whole.
      const std::string* next = src.read();
      ASSERT_NE(next, nullptr) << c.what;
      EXPECT_EQ(*next, "Version: 1") << c.what;
      EXPECT_EQ(messages(), "") << c.what;
      rmtemp(r.text_name);
    }
  }
  EXPECT_TRUE(no_temporaries());
}

TEST_F(ClearSig, TextThatIsNotFollowedByItsSignatureIsRefused) {
  // Input that ends before a signature gives CLEAR_TEXT_UNENDED, with or without text. A non-empty
  // line where the separating empty line belongs gives -1 and is quoted in the message, although a
  // signature follows.
  struct {
    const char* what;
    std::string armored;
    int status;
    const char* message;
  } cases[] = {
      {"nothing after the BEGIN line", "", CLEAR_TEXT_UNENDED,
       "ERROR: ASCII armor decode input ended unexpectedly!\n"},
      {"text without a signature", "\nsome text\nmore\n", CLEAR_TEXT_UNENDED,
       "ERROR: ASCII armor decode input ended unexpectedly!\n"},
      {"text without a signature or a last line end", "\nsome text", CLEAR_TEXT_UNENDED,
       "ERROR: ASCII armor decode input ended unexpectedly!\n"},
      {"a header line after the BEGIN line", "Hash: MD5\n\ntext\n-----BEGIN QEX SIGNATURE-----\n",
       -1, "ERROR: Header line added to ASCII armor: \"Hash: MD5\"\nASCII armor corrupted.\n"},
  };
  for (const auto& c : cases) {
    line_source src = open(write("signed.asc", c.armored));
    const clear_text_result r = copy_clear_text(src);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(r.text_name.empty()) << c.what;
    EXPECT_EQ(messages(), c.message) << c.what;
    // The caller gets no name to clean up with, so copy_clear_text itself must have removed any
    // partial text.
    EXPECT_TRUE(no_temporaries()) << c.what;
  }
}

// The literal packet: header of the literal type in its shortest length form, mode 't',
// an empty name, time stamp 0, then the text with CR LF line ends and no trailing blanks.
TEST_F(ClearSig, TheTextBecomesACanonicalLiteralPacket) {
  const std::string many(300, 'm');
  struct {
    const char* what;
    std::string text;
    std::string canonical;
  } cases[] = {
      {"lines with and without trailing blanks", "Dear Bob,  \nbye \nend",
       "Dear Bob,\r\nbye\r\nend"},
      {"a last line end kept", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"empty text", "", ""},
      {"a line of blanks becomes empty", "a\n   \nb", "a\r\n\r\nb"},
      {"a packet over 255 bytes", many + "\n" + many, many + "\r\n" + many},
  };
  for (const auto& c : cases) {
    // release() hands over the bare name, so nothing in this loop deletes the file;
    // append_clear_literal has to.
    const std::string text_name =
        tempfile(TF_WIPE | TF_USE_TMP).release();  // as copy_clear_text makes it
    ASSERT_FALSE(text_name.empty());
    {
      std::ofstream f(text_name, std::ios::binary);
      f << c.text;
    }
    file_ptr out(std::fopen(path("packets.bin").c_str(), "wb"));
    std::fputs("SIG", out.get());  // the signature packets before it are left alone
    ASSERT_EQ(append_clear_literal(text_name, out.get()), 0) << c.what << messages();
    out.reset();

    // Mode, name length and four time bytes make the 6. The first case has 19 canonical bytes, so
    // the length is 25 and the header 0xAC 0x19. The long one has 602 + 6 = 608, which takes two
    // length bytes, high first: 0xAD 0x02 0x60.
    const std::size_t length = c.canonical.size() + 6;
    std::string want = "SIG";
    if (length < 256) {
      want += static_cast<char>(0x80 | 11 << 2);
      want += static_cast<char>(length);
    } else {
      want += static_cast<char>(0x80 | 11 << 2 | 1);
      want += static_cast<char>(length >> 8);
      want += static_cast<char>(length & 0xFF);
    }
    // Without the explicit 6 the string would end at the literal's first zero byte.
    want += std::string("t\0\0\0\0\0", 6) + c.canonical;
    EXPECT_EQ(slurp(path("packets.bin")), want) << c.what;
    EXPECT_FALSE(fs::exists(text_name)) << c.what;
    EXPECT_TRUE(no_temporaries()) << c.what;
  }
}

// The output exists but must stay empty, so no header may be written before the text file is found
// to be missing.
TEST_F(ClearSig, AMissingTextFileFailsAndLeavesNoTemporaryFile) {
  file_ptr out(std::fopen(path("packets.bin").c_str(), "wb"));
  EXPECT_EQ(append_clear_literal(path("absent.$00"), out.get()), -1);
  out.reset();
  EXPECT_EQ(slurp(path("packets.bin")), "");
  EXPECT_TRUE(no_temporaries());
}

}  // namespace
}  // namespace qex
