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
  const std::string in = h.file("msg/in.asc");
  fuzz::write_whole(in, data, size);
  run.plain_file_name = in;
  run.file_args = {in};
  run.decrypt_mode = true;
  // The input's length chooses options too, so that files are also taken apart with
  // them: -p (the stored name), -d (-da for armor), verbose mode, -b (the signature saved
  // apart), -m (display).
  run.opt_keep_name = (size & 1) != 0;
  run.opt_decrypt_only = (size & 2) != 0;
  run.dearmor_only = run.opt_decrypt_only;
  mutable_settings().verbose_mode = (size & 4) != 0;
  run.opt_detach = (size & 8) != 0;
  run.opt_display_only = (size & 16) != 0;
  const exit_code code = incoming_run(stage_file(in), size > 0 ? data[0] : -1);
  remove_all_temps();
  h.check_home(in, data, size);
  // Armor may hold blocks that are taken apart before a later one fails.
  if (size == 0 || (data[0] & 0x80) != 0) {
    h.check_nothing_written(code, in);
  }
  return 0;
}
