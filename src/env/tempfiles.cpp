#include "env/tempfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/textcopy.h"
#include "env/wipe.h"

namespace qex {

namespace {

struct temp_slot {
  std::string path;
  unsigned flags = 0;  // 0: free
  int number = 0;
  int fd = -1;  // the descriptor that created the file, open while the slot is busy
};

// The registry and the directories temporary files are made in.
struct temp_state {
  std::array<temp_slot, MAX_TEMP_FILES> slots;
  std::string temp_dir;
  std::string output_dir;
  std::string base_name = "qextemp";
  std::vector<std::pair<dev_t, ino_t>> outputs;  // written by this run, note_output_written
};

temp_state state;

bool verbose() {
  return settings.verbose_mode;
}

temp_slot* find_busy_slot(const std::string& name) {
  for (auto& slot : state.slots) {
    if (slot.flags != 0 && slot.path == name) {
      return &slot;
    }
  }
  return nullptr;
}

void free_slot(temp_slot& slot) {
  if (slot.fd >= 0) {
    ::close(slot.fd);
    slot.fd = -1;
  }
  slot.flags = 0;
  slot.path.clear();
}

// The open() flags for an fopen mode ("rb", "wb", "r+b", "w+b", "ab", ...).
int open_flags(const char* mode) {
  const bool update = std::strchr(mode, '+') != nullptr;
  int flags = update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (mode[0] == 'w') {
    flags |= O_TRUNC;
  } else if (mode[0] == 'a') {
    flags |= O_APPEND;
  }
  return flags | O_CLOEXEC;
}

// A new descriptor of the slot's file with its own position: the descriptor that made
// the file, reopened through /proc (the name is not looked up, so whatever has been put
// under it since is not what gets opened); where /proc is missing, a duplicate of the
// descriptor, from the file's start.
int reopen_slot(const temp_slot& slot, int flags) {
  // Truncating a file that is still empty changes nothing but costs: some file systems
  // take a truncation to nothing as a file being replaced and write it out when it is
  // closed.
  struct stat st {};
  if ((flags & O_TRUNC) != 0 && ::fstat(slot.fd, &st) == 0 && st.st_size == 0) {
    flags &= ~O_TRUNC;
  }
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", slot.fd);
  int fd = ::open(path, flags);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) {
    return fd;
  }
  fd = ::fcntl(slot.fd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0 &&
      (::lseek(fd, 0, SEEK_SET) != 0 || ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

bool has_temp_form(const std::string& name) {
  return name.size() > 3 && name[name.size() - 3] == '$';
}

// The mode a newly created file gets from the user's umask.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Overwrites a registered temporary file through its own descriptor.
void wipe_temp(const temp_slot& slot) {
  const int fd = reopen_slot(slot, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  file_ptr f(::fdopen(fd, "r+b"));
  if (!f) {
    ::close(fd);
    return;
  }
  (void)overwrite_stream(f.get());
}

bool is_separator_end(char c) {
  return c == '/' || c == ':' || c == '\\' || c == ']';
}

// The temporary file was made for the owner alone; as the output it gets the mode of a
// new file, unless it is to stay private. Set through the descriptor that made it. The
// mode given.
mode_t give_output_mode(const temp_slot& slot) {
  const mode_t mode = (slot.flags & TF_PRIVATE) != 0 ? mode_t{0600} : new_file_mode();
  (void)::fchmod(slot.fd, mode);
  return mode;
}

// The file of slot (when registered) stays under name as the output: it leaves the
// registry, or the clean-up at exit would remove it. The name.
std::string keep_in_place(const std::string& name, temp_slot* slot) {
  if (slot != nullptr) {
    (void)give_output_mode(*slot);
    free_slot(*slot);
  }
  return name;
}

// True when both names lead to one existing file, however they are spelt.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The busy slot whose file is the one at path, however the name is spelt; null for none.
temp_slot* slot_of_file(const std::string& path) {
  if (temp_slot* slot = find_busy_slot(path)) {
    return slot;
  }
  for (auto& slot : state.slots) {
    if (slot.flags != 0 && same_file(slot.path, path)) {
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

temp_file tempfile(unsigned flags) {
  temp_slot* slot = nullptr;
  for (auto& s : state.slots) {
    if (s.flags == 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    std::fputs("\n\aOut of temporary files\n", stderr);
    return temp_file(exit_code::FILE_ERROR);
  }
  for (;;) {
    const std::string& dir =
        (flags & TF_USE_TMP) != 0 && !state.temp_dir.empty() ? state.temp_dir : state.output_dir;
    std::string failed_name;
    int failed_errno = 0;
    make_home_directory_for(dir + state.base_name);
    for (int number = 0; number < 100; ++number) {
      const bool taken =
          std::any_of(state.slots.begin(), state.slots.end(),
                      [number](const temp_slot& s) { return s.flags != 0 && s.number == number; });
      if (taken) {
        continue;
      }
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".%c%02d", '$', number);
      std::string name = dir + state.base_name + suffix;
      struct stat st;
      if (::lstat(name.c_str(), &st) == 0) {
        continue;
      }
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        slot->fd = fd;  // every later use of the file goes through it
        slot->path = std::move(name);
        slot->number = number;
        slot->flags = flags | TF_BUSY;
        if (verbose()) {
          std::fprintf(run.message_stream, "tempfile: created '%s'\n", slot->path.c_str());
        }
        return temp_file(slot->path);
      }
      if (errno == EEXIST) {
        continue;  // made by someone else since the test: try the next number
      }
      failed_name = std::move(name);
      failed_errno = errno;
      break;
    }
    if (failed_name.empty()) {
      std::fputs("\n\atempfile: cannot find unique name\n", run.message_stream);
      return temp_file(exit_code::FILE_ERROR);
    }
    if ((flags & TF_USE_TMP) == 0) {
      flags |= TF_USE_TMP;
      continue;
    }
    msgf_errno(failed_errno, "\n\aCannot create temporary file '%s'\n", failed_name.c_str());
    return temp_file(exit_code::FILE_USE);
  }
}

void rmtemp(const std::string& name_in) {
  temp_slot* slot = find_busy_slot(name_in);
  if (slot == nullptr) {
    return;
  }
  const std::string name = name_in;  // the argument may be the slot's own path
  if (!has_temp_form(name)) {
    if (verbose()) {
      std::fprintf(run.message_stream, "rmtemp: not removing '%s'\n", name.c_str());
    }
    return;
  }
  if (verbose()) {
    std::fprintf(run.message_stream, "rmtemp: removing '%s'\n", name.c_str());
  }
  if ((slot->flags & TF_WIPE) != 0) {
    wipe_temp(*slot);
  }
  // A file that is already gone needs no slot any more.
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) {
    free_slot(*slot);
    return;
  }
  if (verbose()) {
    const int err = errno;
    std::fprintf(stderr, "\nrmtemp: Failed to remove %s", name.c_str());
    std::fprintf(stderr, "\nError: %s\n", std::strerror(err));
  }
}

void forget_temp(const std::string& name) {
  if (temp_slot* slot = find_busy_slot(name)) {
    free_slot(*slot);
  }
}

int rename_temp_over(const std::string& from, const std::string& to) {
  temp_slot* source = find_busy_slot(from);
  temp_slot* target = find_busy_slot(to);
  if (source == nullptr || target == nullptr || source == target) {
    return -1;
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return -1;
  }
  if (target->fd >= 0) {
    ::close(target->fd);
  }
  target->fd = std::exchange(source->fd, -1);
  target->flags |= source->flags & TF_WIPE;
  free_slot(*source);
  return 0;
}

bool is_temp_file(const std::string& name) {
  return find_busy_slot(name) != nullptr;
}

void remove_all_temps() {
  for (auto& slot : state.slots) {
    if (slot.flags != 0) {
      rmtemp(std::string(slot.path));
    }
  }
}

void note_output_written(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    state.outputs.emplace_back(st.st_dev, st.st_ino);
  }
}

bool output_written_this_run(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return false;
  }
  return std::find(state.outputs.begin(), state.outputs.end(),
                   std::make_pair(st.st_dev, st.st_ino)) != state.outputs.end();
}

std::string savetemp(const std::string& name_in, const std::string& wanted) {
  const std::string name = name_in;
  temp_slot* slot = find_busy_slot(name);
  // The wanted name may be the file's own, spelt in the same or another way (an output
  // named like a temporary file): the file stays where it is. Resolving the name would
  // find it existing, and under FORCE delete it.
  if (name == wanted || same_file(name, wanted)) {
    return keep_in_place(wanted, slot);
  }
  // Another temporary file of this run under the wanted name is scratch, not the user's:
  // it goes first, so that nothing asks about it.
  if (temp_slot* there = slot_of_file(wanted)) {
    rmtemp(std::string(there->path));
  }
  if (slot != nullptr && (name.size() < 4 || name[name.size() - 3] != '$')) {
    if (verbose()) {
      std::fprintf(run.message_stream, "savetemp: not renaming '%s' to '%s'\n", name.c_str(),
                   wanted.c_str());
    }
    return name;
  }
  std::string resolved = resolve_output_name(wanted, false, true);
  if (resolved.empty()) {
    return {};
  }
  if (verbose()) {
    std::fprintf(run.message_stream, "savetemp: renaming '%s' to '%s'\n", name.c_str(),
                 resolved.c_str());
  }
  make_home_directory_for(resolved);
  int status;
  if (slot != nullptr) {
    const mode_t mode = give_output_mode(*slot);
    // The name is renamed: it must still be the file the slot made.
    struct stat held {};
    struct stat named {};
    if (::fstat(slot->fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0) {
      msgf_errno(errno, "Can't create output file '%s'\n", resolved.c_str());
      return {};
    }
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      msgf("Can't create output file '%s'\n", resolved.c_str());
      return {};
    }
    status = move_file_with_mode(name, resolved, mode, /*through_link=*/true);
  } else {
    status = move_file(name, resolved, /*through_link=*/true);
  }
  if (status != 0) {
    msgf_errno(errno, "Can't create output file '%s'\n", resolved.c_str());
    return {};
  }
  if (slot != nullptr) {
    free_slot(*slot);
  }
  // A name typed at the overwrite question may have been that of another temporary
  // file, now the output.
  if (temp_slot* there = slot_of_file(resolved)) {
    free_slot(*there);
  }
  note_output_written(resolved);
  return resolved;
}

namespace {

// Renames the temporary file over dest, an existing file, in one step (same checks and
// mode as savetemp). false when that cannot be done (another file system), nothing
// changed then.
bool rename_over(const std::string& name, const std::string& dest) {
  temp_slot* slot = find_busy_slot(name);
  if (slot != nullptr) {
    struct stat held {};
    struct stat named {};
    if (::fstat(slot->fd, &held) != 0 || ::lstat(name.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      return false;
    }
    (void)give_output_mode(*slot);
  }
  if (verbose()) {
    std::fprintf(run.message_stream, "savetemp: renaming '%s' to '%s'\n", name.c_str(),
                 dest.c_str());
  }
  if (std::rename(name.c_str(), dest.c_str()) != 0) {
    return false;
  }
  if (slot != nullptr) {
    free_slot(*slot);
  }
  note_output_written(dest);
  return true;
}

// Gives the file the backup's name as well, in place of what had it, by one rename of a
// link made first under a free temporary name beside the backup: at no moment is the
// backup's name empty. false when no link can be made (nothing changed then).
bool link_as_backup(const std::string& file, const std::string& backup) {
  std::string base = backup;
  strip_extension(base);
  for (int number = 0; number < 100; ++number) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%c%02d", '$', number);
    const std::string spare = base + suffix;
    if (::link(file.c_str(), spare.c_str()) == 0) {
      if (std::rename(spare.c_str(), backup.c_str()) == 0) {
        return true;
      }
      ::unlink(spare.c_str());
      return false;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

}  // namespace

int save_with_backup(const std::string& temp_name, const std::string& dest_name) {
  // A destination that is a symbolic link is replaced where it leads, and the link stays.
  const std::string dest = link_target(dest_name);
  std::string backup;
  if (looks_like_temp_name(dest)) {
    std::remove(dest.c_str());
  } else if (path_exists(dest)) {
    backup = dest;
    replace_extension(backup, ".bak");
    // The old file becomes the backup beside its own name, and the new one then takes
    // that name by a rename: at every moment, a run killed included, the name holds a
    // whole file, the old one or the new one, and so does the backup's.
    if (link_as_backup(dest, backup)) {
      if (rename_over(temp_name, dest)) {
        return 0;
      }
      if (::unlink(dest.c_str()) != 0) {
        return -1;  // the old file under both names
      }
    } else {
      std::remove(backup.c_str());
      if (std::rename(dest.c_str(), backup.c_str()) != 0) {
        return -1;
      }
    }
  }
  if (savetemp(temp_name, dest).empty()) {
    // The new file did not take the old one's place: put the old one back, so that a
    // failed replacement never leaves a ring missing under its own name (and, where a
    // link can be made, keeps its backup too).
    if (!backup.empty() && !path_exists(dest) && ::link(backup.c_str(), dest.c_str()) != 0) {
      (void)std::rename(backup.c_str(), dest.c_str());
    }
    return -1;
  }
  return 0;
}

void set_temp_dir(std::string_view dir) {
  state.temp_dir.assign(dir);
  if (!state.temp_dir.empty() && !is_separator_end(state.temp_dir.back())) {
    state.temp_dir += '/';
  }
}

void set_output_dir(std::string_view output_name) {
  if (output_name.empty()) {
    state.output_dir = state.temp_dir;
    return;
  }
  const std::size_t tail = path_tail_offset(output_name);
  state.output_dir.assign(output_name.substr(0, tail));
  std::string base(output_name.substr(tail));
  strip_extension(base);
  if (base.size() > TEMP_BASE_NAME_MAX) {
    base.resize(TEMP_BASE_NAME_MAX);
  }
  state.base_name = std::move(base);
}

const std::string& temp_dir() {
  return state.temp_dir;
}
const std::string& output_dir() {
  return state.output_dir;
}
const std::string& temp_base_name() {
  return state.base_name;
}

file_ptr open_stage_stream(const std::string& name, const char* mode) {
  const temp_slot* slot = find_busy_slot(name);
  if (slot == nullptr || slot->fd < 0) {
    return file_ptr(std::fopen(name.c_str(), mode));
  }
  const int fd = reopen_slot(*slot, open_flags(mode));
  if (fd < 0) {
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return file_ptr(f);
}

void tempfiles_reset() {
  for (auto& slot : state.slots) {
    if (slot.fd >= 0) {
      ::close(slot.fd);
    }
  }
  state = temp_state{};
}

}  // namespace qex
