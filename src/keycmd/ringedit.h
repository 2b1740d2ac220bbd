#pragma once
// Changing a key ring file. The new ring is written whole into a temporary file, with
// some bytes of the old ring left out and new ones put in, and then takes the ring's
// place; the old ring becomes the ".bak" file of its name. A ring is never changed in
// place and never left half written.

#include <cstdint>
#include <span>
#include <string>

#include "env/tempfiles.h"

namespace qex {

// One change: at `position` of the old ring, `remove` bytes are left out and `insert`
// is written in their place.
struct ring_edit {
  std::uint32_t position = 0;
  std::uint32_t remove = 0;
  std::span<const std::uint8_t> insert;
};

// Writes the ring with the edits (in ascending order of position, not overlapping) and
// replaces the ring with it (save_with_backup). secret: a secret ring, whose copy is
// wiped when removed and stays readable by the owner only. A ring that is not writable,
// or an edit past the ring's end, is refused. 0, or -1 after a message; the ring is then
// as it was and no temporary file is left.
[[nodiscard]] int rewrite_ring(const std::string& ring, std::span<const ring_edit> edits,
                               bool secret);

// Writes the ring with the edits into a new temporary file beside the ring, which the
// caller may look at and change before it takes the ring's place (replace_ring). A ring
// that does not exist reads as empty when may_be_missing, else it is refused. secret: as
// for rewrite_ring. The file's holder, or an empty one after a message; a break request
// ends the run between blocks, the ring untouched.
[[nodiscard]] temp_file write_ring_copy(const std::string& ring, std::span<const ring_edit> edits,
                                        bool secret, bool may_be_missing = false);

// Puts the copy in the ring's place. keep_backup: the ring was replaced already in this
// command, so its ".bak" file still holds the ring from before the command and is left
// as it is; a ring that is itself a temporary file of this run (a ring being built) is
// replaced the same way and stays registered. Otherwise save_with_backup. 0, or -1 after
// a message, the ring then as it was.
[[nodiscard]] int replace_ring(temp_file& copy, const std::string& ring, bool keep_backup);

// For its lifetime, temporary files are made in the ring's directory and named after it,
// so that a new ring takes the old one's place by a rename.
class ring_temp_place {
 public:
  explicit ring_temp_place(const std::string& ring);
  ~ring_temp_place();
  ring_temp_place(const ring_temp_place&) = delete;
  ring_temp_place& operator=(const ring_temp_place&) = delete;

 private:
  std::string m_dir;
  std::string m_base;
};

// Puts the whole key file into the ring at position, in place of length bytes (0 and 0:
// the key becomes the ring's first). 0, or -1 after a message.
[[nodiscard]] int insert_key_file(const std::string& key_file, const std::string& ring,
                                  std::uint32_t position, std::uint32_t length, bool secret);

// The copy insert_key_file puts in the ring's place, for the caller to change further or
// to put there itself (replace_ring). may_be_missing: as for write_ring_copy.
[[nodiscard]] temp_file ring_copy_with_key_file(const std::string& key_file,
                                                const std::string& ring, std::uint32_t position,
                                                std::uint32_t length, bool secret,
                                                bool may_be_missing = false);

// Puts the ".bak" file that the last replacement of the ring made back in the ring's
// place. 0, or -1 when there is none or it cannot be renamed.
[[nodiscard]] int restore_ring_backup(const std::string& ring);

// True when the ring file exists and the user may not write to it.
[[nodiscard]] bool ring_is_read_only(const std::string& ring);

}  // namespace qex
