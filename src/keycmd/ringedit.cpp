#include "keycmd/ringedit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/raii.h"
#include "base/translate.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Copies exactly count bytes, or (count of -1) everything up to the end of the input.
// false when the input ends early.
bool copy_exactly(std::FILE* in, std::FILE* out, long count) {
  wiped<std::array<std::uint8_t, 4096>> buffer;
  while (count != 0) {
    check_break();
    const std::size_t want =
        count < 0 ? buffer->size()
                  : std::min<std::size_t>(buffer->size(), static_cast<std::size_t>(count));
    const std::size_t got = std::fread(buffer->data(), 1, want, in);
    std::fwrite(buffer->data(), 1, got, out);
    if (count > 0) {
      count -= static_cast<long>(got);
    }
    if (got < want) {
      return count <= 0 && std::feof(in) != 0;
    }
  }
  return true;
}

}  // namespace

bool ring_is_read_only(const std::string& ring) {
  return path_exists(ring) && ::access(ring.c_str(), W_OK) != 0;
}

ring_temp_place::ring_temp_place(const std::string& ring)
    : m_dir(output_dir()), m_base(temp_base_name()) {
  // Beside the file itself when the ring's name is a link to it: the new ring takes its
  // place by a rename.
  set_output_dir(link_target(ring));
}

ring_temp_place::~ring_temp_place() {
  // The base name comes back as it was only when it gets an extension to lose.
  set_output_dir(m_dir + m_base + ".x");
}

temp_file write_ring_copy(const std::string& ring, std::span<const ring_edit> edits, bool secret,
                          bool may_be_missing) {
  if (ring_is_read_only(ring)) {
    msgf("\n\aKey ring file '%s' is read-only.\n", ring.c_str());
    return {};
  }
  // A secret ring may hold keys stored in clear: the streams' buffers are cleared too.
  stream_buffers buffers;
  file_ptr in;
  if (!(may_be_missing && !path_exists(ring))) {
    in.reset(std::fopen(ring.c_str(), "rb"));
    if (!in) {
      msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
      return {};
    }
    if (secret) {
      buffers.attach(in.get(), nullptr);
    }
  }
  const ring_temp_place beside(ring);
  temp_file holder = tempfile(secret ? TF_WIPE | TF_PRIVATE : 0);
  if (!holder) {
    msgf("\n\aCan't create output file to update key ring.\n");
    return {};
  }
  file_ptr out(std::fopen(holder.name().c_str(), "wb"));
  if (!out) {
    msgf("\n\aCan't create output file to update key ring.\n");
    return {};
  }
  if (secret) {
    buffers.attach(nullptr, out.get());
  }
  long size = 0;
  if (in) {
    std::fseek(in.get(), 0, SEEK_END);
    size = std::ftell(in.get());
    std::rewind(in.get());
  }
  long at = 0;
  for (const ring_edit& edit : edits) {
    const long position = static_cast<long>(edit.position);
    const long end = position + static_cast<long>(edit.remove);
    if (position < at || end > size || (in && !copy_exactly(in.get(), out.get(), position - at))) {
      msgf("\n\aCan't update key ring file '%s': it has changed.\n", ring.c_str());
      return {};
    }
    if (!edit.insert.empty()) {
      std::fwrite(edit.insert.data(), 1, edit.insert.size(), out.get());
    }
    at = end;
    if (in) {
      std::fseek(in.get(), at, SEEK_SET);
    }
  }
  if (in) {
    const bool copied = copy_exactly(in.get(), out.get(), -1) && std::ferror(in.get()) == 0;
    in.reset();
    if (!copied) {
      msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
      return {};
    }
  }
  if (check_write_error(out.get()) != 0 || out.close() != 0) {
    return {};
  }
  return holder;
}

int replace_ring(temp_file& copy, const std::string& ring, bool keep_backup) {
  // A break that came while the copy was written: the ring stays the old one.
  check_break();
  if (is_temp_file(ring)) {
    // The ring is itself a temporary copy of this run: the new copy takes its place and
    // its slot, so that the registry still knows the file under that name.
    if (rename_temp_over(copy.name(), ring) == 0) {
      static_cast<void>(copy.release());
      return 0;
    }
  } else if (keep_backup) {
    const std::string target = link_target(ring);
    struct stat ring_stat {};
    const bool had_mode = ::stat(target.c_str(), &ring_stat) == 0;
    if (std::rename(copy.name().c_str(), target.c_str()) == 0) {
      if (had_mode) {
        (void)::chmod(target.c_str(), ring_stat.st_mode & 07777);
      }
      copy.forget();  // the file is the ring now
      return 0;
    }
  }
  if (save_with_backup(copy.name(), ring) != 0) {
    msgf("\n\aCan't replace key ring file '%s'.\n", ring.c_str());
    return -1;
  }
  static_cast<void>(copy.release());
  return 0;
}

int rewrite_ring(const std::string& ring, std::span<const ring_edit> edits, bool secret) {
  temp_file copy = write_ring_copy(ring, edits, secret);
  if (!copy) {
    return -1;
  }
  return replace_ring(copy, ring, false);
}

temp_file ring_copy_with_key_file(const std::string& key_file, const std::string& ring,
                                  std::uint32_t position, std::uint32_t length, bool secret,
                                  bool may_be_missing) {
  file_ptr key = open_stage_stream(key_file, "rb");
  if (!key) {
    msgf("\n\aCan't open key file '%s'\n", key_file.c_str());
    return {};
  }
  secure_vector<std::uint8_t> bytes(bytes_remaining(key.get()));
  if (std::fread(bytes.data(), 1, bytes.size(), key.get()) != bytes.size()) {
    msgf("\n\aCan't open key file '%s'\n", key_file.c_str());
    return {};
  }
  key.reset();
  const ring_edit edit{position, length, bytes};
  return write_ring_copy(ring, std::span(&edit, 1), secret, may_be_missing);
}

int insert_key_file(const std::string& key_file, const std::string& ring, std::uint32_t position,
                    std::uint32_t length, bool secret) {
  temp_file copy = ring_copy_with_key_file(key_file, ring, position, length, secret);
  if (!copy) {
    return -1;
  }
  return replace_ring(copy, ring, false);
}

int restore_ring_backup(const std::string& ring) {
  const std::string target = link_target(ring);
  std::string backup = target;
  replace_extension(backup, ".bak");
  if (!path_exists(backup)) {
    return -1;
  }
  return std::rename(backup.c_str(), target.c_str()) == 0 ? 0 : -1;
}

}  // namespace qex
