// The armor reader: the input is an armored text file; a line "~~~qex part file~~~"
// splits it into the files of a multi-part message (in.as1, in.as2, ...). The blocks
// are taken out one after another as the incoming processing does: de_armor_file from
// the line the last one ended at while is_armor_file finds another, and a block with a
// Charset header once more without its conversion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "armor/armor_reader.h"
#include "env/charset.h"
#include "fuzz_home.h"

namespace {

constexpr std::string_view PART_SEPARATOR = "\n~~~qex part file~~~\n";
constexpr int MAX_PARTS = 12;
// More blocks than this in one input would only mean more of the same work.
constexpr int MAX_BLOCKS = 64;

std::string part_name(const qex::fuzz::home& h, int index) {
  // in.as1 .. in.as9, in.a10 ..: the names the reader counts on to.
  const std::string number = std::to_string(index + 1);
  return h.file("in.a" + std::string(number.size() < 2 ? "s" : "") + number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qex;
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  for (int part = 0; part < MAX_PARTS; ++part) {
    std::size_t end = text.find(PART_SEPARATOR, at);
    if (end == std::string_view::npos || part == MAX_PARTS - 1) {
      end = text.size();
    }
    fuzz::write_whole(part_name(h, part), text.substr(at, end - at));
    if (end == text.size()) {
      break;
    }
    at = end + PART_SEPARATOR.size();
  }
  const std::string in = part_name(h, 0);
  const std::string out = h.file("out.qex");
  std::uint32_t line = 0;
  for (int block = 0; block < MAX_BLOCKS; ++block) {
    const std::uint32_t start = line;
    const dearmor_result r = de_armor_file(in.c_str(), out.c_str(), start);
    if (r.status != 0) {
      break;
    }
    if (r.line_number <= start) {
      std::fprintf(h.report(), "de_armor_file did not move on from line %u\n", start);
      std::abort();
    }
    line = r.line_number;
    if (!r.charset.empty()) {
      received_charset as_it_stands("noconv");
      (void)de_armor_file(in.c_str(), out.c_str(), start, false);
    }
    if (!is_armor_file(in.c_str(), line)) {
      break;
    }
  }
  remove_all_temps();
  h.check_home(in, reinterpret_cast<const std::uint8_t*>(text.data()),
               text.find(PART_SEPARATOR) == std::string_view::npos ? text.size()
                                                                   : text.find(PART_SEPARATOR));
  return 0;
}
