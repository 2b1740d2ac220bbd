#pragma once
// The scratch home every fuzz target runs in: a fresh directory under /tmp (QEXPATH)
// holding the fixed key rings of fuzz/home (one 384-bit pair for "Fuzz
// <fuzz@example.org>", pass phrase "fuzz pass") and the text a separate signature of the
// corpus applies to, which is also the working directory (the fuzzer's own paths must
// be absolute); batch mode and FORCE on, so that nothing is ever asked; the pass
// phrase remembered as if given with -z and in QEXPASS; messages sent nowhere (set
// QEX_FUZZ_SHOW to see them). reset() puts all of it back before and after each input.
//
// After an input has been taken apart, check_home() stops the run (abort, so that the
// fuzzer keeps the input) when a temporary file was left or the input file was changed,
// and check_nothing_written() when a failed run left an output.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_codes.h"
#include "base/process_state.h"
#include "env/charset.h"
#include "env/language.h"
#include "env/passphrase.h"
#include "env/tempfiles.h"

namespace qex::fuzz {

inline constexpr const char* FUZZ_PASS_PHRASE = "fuzz pass";
// The text the corpus's separate signature (letter.sig) was made over.
inline constexpr std::string_view SIGNED_TEXT = "Dear Bob,\nhello.\n";
// Where the inputs of the incoming processing go: no name derived from a stored name
// (always a bare file name) or an -da output (in the working directory) is the input's,
// which FORCE would let a save overwrite.
inline constexpr const char* INPUT_DIR = "msg";

inline std::vector<std::uint8_t> read_whole(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_whole(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) {
    std::perror(name.c_str());
    std::abort();
  }
  if (size != 0 && std::fwrite(data, 1, size, f) != size) {
    std::perror(name.c_str());
    std::abort();
  }
  std::fclose(f);
}

inline void write_whole(const std::string& name, std::string_view text) {
  write_whole(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

class home {
 public:
  static home& get() {
    static home h;
    return h;
  }

  [[nodiscard]] const std::string& dir() const { return m_dir; }
  [[nodiscard]] std::string file(std::string_view name) const {
    return m_dir + "/" + std::string(name);
  }

  // The start state: settings and run state as after set-up, no temporary file
  // registered, nothing in the home but the fixed files.
  void reset() {
    remove_all_temps();
    tempfiles_reset();
    mutable_settings() = m_settings;
    run = m_run;
    translations_reset();
    set_temp_dir(m_dir);
    set_output_dir(file("msg/in.qex"));
    for (const std::string& name : list()) {
      std::remove(file(name).c_str());
    }
    for (std::size_t i = 0; i < std::size(FIXED_FILES); ++i) {
      write_whole(file(FIXED_FILES[i]), m_fixed[i].data(), m_fixed[i].size());
    }
    write_whole(file("msg/in"), SIGNED_TEXT);
  }

  // Aborts when a temporary file (NAME.$NN) is left in the home, or when the file input
  // no longer holds data.
  void check_home(const std::string& input, const std::uint8_t* data, std::size_t size) const {
    for (const std::string& name : list()) {
      const std::size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot + 4 == name.size() && name[dot + 1] == '$' &&
          std::isdigit(static_cast<unsigned char>(name[dot + 2])) != 0 &&
          std::isdigit(static_cast<unsigned char>(name[dot + 3])) != 0) {
        std::fprintf(m_stderr, "temporary file left: %s\n", name.c_str());
        std::abort();
      }
    }
    const std::vector<std::uint8_t> now = read_whole(input);
    if (now.size() != size || (size != 0 && std::memcmp(now.data(), data, size) != 0)) {
      std::fprintf(m_stderr, "input file changed: %s\n", input.c_str());
      std::abort();
    }
  }

  // Aborts when a failed run (an exit code other than 0 and the 1 of a batch run without
  // a good signature) left an output: a file in the home besides the fixed ones and the
  // input, or a changed plain file "msg/in".
  void check_nothing_written(exit_code code, const std::string& input) const {
    if (code == exit_code::SUCCESS || code == exit_code::FILE_USE) {
      return;
    }
    for (const std::string& name : list()) {
      const bool fixed =
          std::find(std::begin(FIXED_FILES), std::end(FIXED_FILES), name) != std::end(FIXED_FILES);
      if (!fixed && name != "msg/in" && file(name) != input) {
        std::fprintf(m_stderr, "exit code %d, yet %s was written\n", static_cast<int>(code),
                     name.c_str());
        std::abort();
      }
    }
    const std::vector<std::uint8_t> plain = read_whole(file("msg/in"));
    if (std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) !=
        SIGNED_TEXT) {
      std::fprintf(m_stderr, "exit code %d, yet the plain file was written\n",
                   static_cast<int>(code));
      std::abort();
    }
  }

  // Where the harness itself reports (the real standard error).
  [[nodiscard]] std::FILE* report() const { return m_stderr; }

  // The home goes with its files.
  ~home() {
    for (const std::string& name : list()) {
      std::remove(file(name).c_str());
    }
    ::rmdir(file(INPUT_DIR).c_str());
    ::rmdir(m_dir.c_str());
  }

  home(const home&) = delete;
  home& operator=(const home&) = delete;

 private:
  home() {
    char templ[] = "/tmp/qexfz.XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    m_dir = templ;
    if (::mkdir(file(INPUT_DIR).c_str(), 0700) != 0) {
      std::perror("mkdir");
      std::abort();
    }
    for (const char* name : FIXED_FILES) {
      m_fixed.push_back(read_whole(std::string(QEX_FUZZ_HOME) + "/" + name));
    }
    // Names without a directory (a stored name taken with -p) land in the home too.
    if (::chdir(m_dir.c_str()) != 0) {
      std::perror(m_dir.c_str());
      std::abort();
    }
    ::setenv("QEXPATH", m_dir.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::unsetenv("QEXPASS");
    ::unsetenv("QEXPASSFD");
    ::unsetenv("TMP");

    m_stderr = stderr;
    if (std::getenv("QEX_FUZZ_SHOW") == nullptr) {
      // The C streams only: the sanitizers and the fuzzer write to the descriptor.
      std::FILE* null = std::fopen("/dev/null", "w");
      m_stderr = fdopen(dup(2), "w");
      stderr = null;
      stdout = null;
    }

    settings_state& s = mutable_settings();
    s.pubring = file("pubring.qex");
    s.secring = file("secring.qex");
    s.randseed = file("randseed.bin");
    s.batchmode = true;
    s.force = true;
    init_charset();
    run.message_stream = stdout;
    pass_hash_entry e;
    hash_pass_phrase(FUZZ_PASS_PHRASE, std::strlen(FUZZ_PASS_PHRASE), e.hash);
    run.arg_pass_list.assign(1, e);
    run.env_pass_list.assign(1, e);
    m_settings = settings;
    m_run = run;
  }

  // The files of the home and of its input directory (as "msg/NAME").
  [[nodiscard]] std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (const std::string prefix : {"", INPUT_DIR}) {
      if (DIR* d = ::opendir(file(prefix).c_str())) {
        while (const dirent* entry = ::readdir(d)) {
          const std::string name = entry->d_name;
          if (name != "." && name != ".." && prefix + name != "msg") {
            names.push_back(prefix.empty() ? name : prefix + "/" + name);
          }
        }
        ::closedir(d);
      }
    }
    return names;
  }

  static constexpr const char* FIXED_FILES[] = {"pubring.qex", "secring.qex", "language.txt"};

  std::string m_dir;
  std::vector<std::vector<std::uint8_t>> m_fixed;
  std::FILE* m_stderr = nullptr;
  settings_state m_settings;
  run_state m_run;
};

}  // namespace qex::fuzz
