// The configuration reader: the input is read as the configuration file, then each of
// its lines is given as a "+" setting of the command line. Whatever the text, the stored
// values stay within the bounds the settings are defined with.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process_state.h"
#include "env/config.h"
#include "fuzz_home.h"

namespace {

// Command-line settings taken from one input at most.
constexpr int MAX_SETTINGS = 64;

void check_bounds(const qex::fuzz::home& h, const char* where) {
  const qex::settings_state& s = qex::settings;
  const auto fail = [&](const char* what) {
    std::fprintf(h.report(), "%s: %s out of bounds\n", where, what);
    std::abort();
  };
  if (s.cert_depth < 0 || s.cert_depth > 8) {
    fail("CERT_DEPTH");
  }
  if (s.completes_needed < 1 || s.completes_needed > 4) {
    fail("COMPLETES_NEEDED");
  }
  if (s.marginals_needed < 1) {
    fail("MARGINALS_NEEDED");
  }
  if (s.language.size() > 15) {
    fail("LANGUAGE");
  }
  if (s.charset.size() > 16) {
    fail("CHARSET");
  }
  if (s.textmode != 't' && s.textmode != 'b') {
    fail("TEXTMODE");
  }
  if (s.armorlines < -32768 || s.armorlines > 32767 || s.verbose < -32768 || s.verbose > 32767) {
    fail("a number");
  }
  if (s.tzfix_seconds % 3600 != 0) {
    fail("TZFIX");
  }
  if (s.quiet_mode && s.verbose_mode) {
    fail("VERBOSE");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qex;
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string name = h.file("qex.ini");
  fuzz::write_whole(name, data, size);
  (void)read_config_file(name);
  check_bounds(h, "configuration file");

  h.reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (int i = 0; i < MAX_SETTINGS && at < text.size(); ++i) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string setting(text.substr(at, end - at));
    // The program sees an argument, which ends at its first NUL; "+" is not part of it.
    setting = setting.c_str();
    if (!setting.empty() && setting[0] == '+') {
      setting.erase(0, 1);
    }
    (void)apply_setting_text(setting.c_str());
    check_bounds(h, "setting");
    at = end + 1;
  }
  return 0;
}
