// Taking an incoming file apart, as "qex FILE" does: the input is the file, armored or
// binary, processed in the fuzz home with its key and pass phrase at hand.

#include <cstddef>
#include <cstdint>

#include "driver/incoming.h"
#include "driver/stage_file.h"
#include "fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qex;
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string in = h.file("in.qex");
  fuzz::write_whole(in, data, size);
  run.plain_file_name = in;
  run.file_args = {in};
  run.decrypt_mode = true;
  (void)incoming_run(stage_file(in), size > 0 ? data[0] : -1);
  remove_all_temps();
  h.check_home(in, data, size);
  return 0;
}
