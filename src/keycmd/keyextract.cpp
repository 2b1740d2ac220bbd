#include "keycmd/keyextract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "armor/armor_writer.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/keygroup.h"
#include "keycmd/ringedit.h"
#include "keys/lookup.h"
#include "keys/packet.h"
#include "trust/trust_bytes.h"

namespace qex {

namespace {

// The longest key file name typed at the question.
constexpr std::size_t KEY_FILE_NAME_MAX = 60;

// Appends the key packet, user IDs and signatures of the group (trust and comment
// packets left out). false when the ring cannot be read there.
bool append_key(std::FILE* ring, const key_group& g, secure_vector<std::uint8_t>& out) {
  if (!read_bytes_at(ring, g.position, g.key_length, out)) {
    return false;
  }
  for (const group_item& item : g.items) {
    if ((item.tag == TAG_USER_ID || is_signature_tag(item.tag)) &&
        !read_bytes_at(ring, item.position, item.length, out)) {
      return false;
    }
  }
  return true;
}

// Writes the bytes to the stream; false after a message on a write error.
bool write_all(std::FILE* out, const secure_vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
  }
  return check_write_error(out) == 0;
}

// The bytes in a new temporary file (flags as for tempfile); an empty holder after a
// message when it cannot be written.
temp_file bytes_to_temp(const secure_vector<std::uint8_t>& bytes, unsigned flags) {
  temp_file temp = tempfile(flags);
  if (!temp) {
    return temp;
  }
  file_ptr f(std::fopen(temp.name().c_str(), "wb"));
  if (!f || !write_all(f.get(), bytes) || f.close() != 0) {
    return {};
  }
  return temp;
}

// The mode a new key file gets: that of any new file, or the owner's alone when it holds
// secret keys.
mode_t key_file_mode(bool secret) {
  if (secret) {
    return 0600;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Appends the keys to the existing key file; a failed write cuts the file back to its
// old length.
int append_to_key_file(const std::string& key_file, const std::string& ring,
                       const secure_vector<std::uint8_t>& bytes) {
  file_ptr f(std::fopen(key_file.c_str(), "r+b"));
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  std::fseek(f.get(), 0, SEEK_END);
  const long old_size = std::ftell(f.get());
  if (!write_all(f.get(), bytes)) {
    std::fflush(f.get());
    (void)::ftruncate(::fileno(f.get()), old_size);
    return EXTRACT_OUTPUT_FAILED;
  }
  return 0;
}

// Writes the keys as the key file: into a temporary file beside it first, which then
// takes its name, so that a failed write leaves no partial key file.
int create_key_file(const std::string& key_file, const secure_vector<std::uint8_t>& bytes,
                    bool secret) {
  temp_file temp;
  {
    const ring_temp_place beside(key_file);
    temp = bytes_to_temp(bytes, secret ? TF_WIPE | TF_PRIVATE : 0);
  }
  if (!temp) {
    msgf("\n\aUnable to create key file '%s'.\n", key_file.c_str());
    return EXTRACT_OUTPUT_FAILED;
  }
  (void)::chmod(temp.name().c_str(), key_file_mode(secret));
  if (std::rename(temp.name().c_str(), key_file.c_str()) != 0) {
    msgf("\n\aUnable to create key file '%s'.\n", key_file.c_str());
    return EXTRACT_OUTPUT_FAILED;
  }
  temp.forget();  // the file is the key file now
  return 0;
}

// The armored key file: its name (".asc"), asking before one that exists is replaced.
// Empty when the user gives none.
std::string armored_name(const std::string& key_file) {
  std::string name = key_file;
  replace_extension(name, ".asc");
  while (path_exists(name)) {
    name = resolve_output_name(name, true, true);
    if (name.empty()) {
      return name;
    }
    replace_extension(name, ".asc");
  }
  return name;
}

}  // namespace

int extract_key_command(const std::string& userid, const std::string& key_file_in,
                        const std::string& ring_in, bool armor, bool to_stdout) {
  const bool all = userid.empty() || userid == "*";
  std::string ring = ring_in;
  // A secret ring's keys go through memory and files that are wiped; the buffers outlive
  // the stream.
  stream_buffers buffers;
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  if (!f) {
    add_default_extension(ring, ".qex");
    f.reset(std::fopen(ring.c_str(), "rb"));
  }
  if (!f) {
    msgf("\n\aCan't open key ring file '%s'\n", ring.c_str());
    return -1;
  }
  std::uint8_t first = 0;
  const bool secret = read_file_head(ring.c_str(), &first, 1) == 1 && first == TAG_SECRET_KEY;
  if (secret) {
    buffers.attach(f.get(), nullptr);
  }

  secure_vector<std::uint8_t> bytes;
  key_id id{};
  bool have_id = false;
  if (all) {
    key_group g;
    int count = 0;
    for (;;) {
      const int rc = read_key_group(f.get(), ring, g);
      if (rc == RING_END) {
        break;
      }
      if (rc < 0) {
        return -1;
      }
      ++count;
      const group_item* trust = g.key_trust();
      if (trust != nullptr && (trust->trust & TRUST_DISABLED) != 0) {
        continue;
      }
      if (!append_key(f.get(), g, bytes)) {
        msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
        return -1;
      }
    }
    if (count == 0) {
      msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
      return -1;
    }
  } else {
    msgf("\nExtracting from key ring: '%s'", ring.c_str());
    msgf(", userid \"%s\".\n", userid.c_str());
    std::uint8_t uid[USERID_BUFFER_SIZE] = {};
    set_userid(uid, userid);
    std::uint32_t position = 0;
    big_integer n{};
    const int found = find_public_key(FIND_ONCE | FIND_SHOW, ring, &position, nullptr, nullptr,
                                      nullptr, nullptr, uid, n.data(), nullptr);
    if (found < 0 && found != RING_BAD_KEY && found != RING_UNSUPPORTED) {
      msgf("\n\aKey not found in key ring '%s'.\n", ring.c_str());
      return -1;
    }
    if (found == 0) {
      id = key_id_from_modulus(n.data());
      have_id = true;
    }
    key_group g;
    std::fseek(f.get(), static_cast<long>(position), SEEK_SET);
    if (read_key_group(f.get(), ring, g) != 0) {
      return -1;
    }
    if (!append_key(f.get(), g, bytes)) {
      msgf("\n\aCould not read key from file '%s'.\n", ring.c_str());
      return -1;
    }
  }
  f.reset();

  if (to_stdout) {
    const temp_file temp = bytes_to_temp(bytes, TF_WIPE | TF_USE_TMP);
    if (!temp) {
      return EXTRACT_OUTPUT_FAILED;
    }
    const int written = armor ? armor_file(temp.name().c_str(), nullptr, "stdout", nullptr, !all)
                              : file_to_stdout(temp.name());
    return written == 0 ? 0 : EXTRACT_OUTPUT_FAILED;
  }

  std::string key_file = key_file_in;
  if (key_file.empty()) {
    std::fputs("\n", run.message_stream);
    msgf("Extract the above key into which file?");
    std::fputs(" ", run.message_stream);
    std::fflush(run.message_stream);
    if (settings.batchmode) {
      return -1;
    }
    key_file = prompt_line(KEY_FILE_NAME_MAX);
    if (key_file.empty()) {
      return -1;
    }
  }
  add_default_extension(key_file, ".qex");

  if (armor) {
    const temp_file temp = bytes_to_temp(bytes, TF_WIPE | TF_USE_TMP);
    if (!temp) {
      return EXTRACT_OUTPUT_FAILED;
    }
    const std::string name = armored_name(key_file);
    if (name.empty()) {
      return -1;
    }
    if (armor_file(temp.name().c_str(), name.c_str(), key_file.c_str(), nullptr, !all) != 0) {
      return EXTRACT_OUTPUT_FAILED;
    }
    msgf("\nKey extracted to file '%s'.\n", name.c_str());
    return 0;
  }

  bool append = false;
  if (path_exists(key_file)) {
    int there = RING_BAD_LENGTH;
    if (!all && have_id) {
      std::string name = key_file;
      there = find_public_key(FIND_ONCE, name, nullptr, nullptr, &id, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    }
    if (there == 0 || there == RING_BAD_KEY || there == RING_UNSUPPORTED) {
      msgf("Key ID %s is already included in key ring '%s'.\n", key_id_text(id).data(),
           key_file.c_str());
      return -1;
    }
    append = there == -1;
    if (!append && !looks_like_temp_name(key_file) && !settings.force) {
      msgf("\n\aOutput file '%s' already exists.  Overwrite (y/N)? ", key_file.c_str());
      std::fflush(run.message_stream);
      if (!ask_yes_no('n')) {
        return -1;
      }
    }
  }
  const int written =
      append ? append_to_key_file(key_file, ring, bytes) : create_key_file(key_file, bytes, secret);
  if (written != 0) {
    return written;
  }
  msgf("\nKey extracted to file '%s'.\n", key_file.c_str());
  return 0;
}

}  // namespace qex
