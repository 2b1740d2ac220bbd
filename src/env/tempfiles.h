#pragma once
// The registry of temporary files that every stage writes into, the directories they are
// made in, and the step that gives a temporary file its final name (".bak" backups
// included).
//
// Names are returned as std::string; an empty string means "none". Messages go to the
// message stream unless stated otherwise.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/exit_codes.h"
#include "base/raii.h"

namespace qex {

// Flags of tempfile. Callers pass 0 or a combination of TF_WIPE, TF_USE_TMP and
// TF_PRIVATE; TF_BUSY is set by the registry itself.
inline constexpr unsigned TF_WIPE = 1;     // held sensitive data: overwritten before removal
inline constexpr unsigned TF_BUSY = 2;     // slot in use
inline constexpr unsigned TF_USE_TMP = 4;  // create in the TMP directory, not the output's
// The file will become the secret ring or the random seed file: savetemp keeps it
// readable by the owner only (0600) instead of giving it the umask's mode.
inline constexpr unsigned TF_PRIVATE = 8;

inline constexpr std::size_t MAX_TEMP_FILES = 8;
inline constexpr std::size_t TEMP_BASE_NAME_MAX = 10;  // base of temporary names

class temp_file;

// Creates a new empty file named <dir><base>.$NN (readable by the owner only, never
// through a symbolic link) and registers it with the descriptor that created it, which
// every later use goes through (open_stage_stream, the wipe, the final rename's check):
// the name is not looked up again, so whatever is put under it meanwhile is not what
// gets read, written or wiped. Returns its holder, or an empty holder after a message
// when the registry is full, no number is free, or the file cannot be created even in
// the TMP directory.
[[nodiscard]] temp_file tempfile(unsigned flags);

// Opens a file a stage reads or writes, mode as fopen's ("rb", "wb", "r+b", "w+b"): a
// registered temporary file through the descriptor that created it, with a position of
// its own; any other file by its name. Null when it cannot be opened.
[[nodiscard]] file_ptr open_stage_stream(const std::string& name, const char* mode);

// Removes a registered temporary file (wiping it first under TF_WIPE) and frees its
// slot. A name that is not registered, or no longer has the temporary form, is left.
void rmtemp(const std::string& name);

// The registered file of this name was given its final name by its owner (a rename of
// its own): its slot is freed and the file, under whatever name it has now, left alone.
// rmtemp would wipe it through the descriptor that made it.
void forget_temp(const std::string& name);

// Both names registered: from replaces the file of to (a rename), and to's slot goes on
// with from's file (its descriptor and its wipe flag), from's slot is freed. 0, or -1
// (nothing changed) when either is not registered or the rename fails.
[[nodiscard]] int rename_temp_over(const std::string& from, const std::string& to);

// True when name is that of a registered temporary file of this run.
[[nodiscard]] bool is_temp_file(const std::string& name);

// Gives the data of a temporary file its final name: the wanted name through
// resolve_output_name (which may ask), then a rename or a copy. The file gets the mode
// a newly created file gets under the umask (0600 under TF_PRIVATE). A registered name
// that no longer leads to the file the registry made is not renamed. Returns the name
// the data now has, or none (the temporary file then stays registered). A wanted name
// equal to the file's own is kept as it is; a wanted name of another temporary file of
// the run replaces that file without a question. Either way the saved file leaves the
// registry: no slot names it after a save. A file held by a temp_file is saved through
// its save().
[[nodiscard]] std::string savetemp(const std::string& name, const std::string& wanted);

// Notes that the run has written the file of this name as its output (savetemp notes
// what it saves). The file is known by its device and inode, whatever name reaches it.
void note_output_written(const std::string& name);
// True when the name reaches a file noted by note_output_written in this run.
[[nodiscard]] bool output_written_this_run(const std::string& name);
// The run's input file is noted the same way, so that FORCE never replaces it with an
// output (a message without an extension saved under its own name, -da on a .qex file, a
// stored name that is the input's): only an interactive yes does.
inline void protect_input_file(const std::string& name) {
  note_output_written(name);
}

// Owns one registered temporary file made by tempfile: the file is removed (rmtemp)
// when the holder goes, unless save() gave it its final name or release() handed it
// over. Move-only; a moved-from holder is empty.
class temp_file {
 public:
  // Holds nothing.
  temp_file() noexcept = default;
  temp_file(temp_file&& other) noexcept
      : m_name(std::exchange(other.m_name, std::string())), m_failure(other.m_failure) {}
  // Removes the file held so far, then takes the other's.
  temp_file& operator=(temp_file&& other) noexcept {
    if (this != &other) {
      remove();
      m_name = std::exchange(other.m_name, std::string());
      m_failure = other.m_failure;
    }
    return *this;
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  ~temp_file() { remove(); }

  // The file's name; empty when nothing is held.
  [[nodiscard]] const std::string& name() const noexcept { return m_name; }
  explicit operator bool() const noexcept { return !m_name.empty(); }
  // For an empty holder from tempfile, the run's exit code for the failure: FILE_USE when
  // the file could not be created, FILE_ERROR when the registry was full or no number
  // was free.
  [[nodiscard]] exit_code failure() const noexcept { return m_failure; }

  // Lets go of the file without removing it: it stays registered (rmtemp, savetemp or
  // remove_all_temps deal with it). Its name.
  [[nodiscard]] std::string release() noexcept { return std::exchange(m_name, std::string()); }
  // savetemp under the wanted name. The new name, after which the holder is empty; or
  // none, and the holder keeps the file.
  [[nodiscard]] std::string save(const std::string& wanted) {
    std::string saved = savetemp(m_name, wanted);
    if (!saved.empty()) {
      m_name.clear();
    }
    return saved;
  }
  // The file was renamed to its final place by the holder's owner: forget_temp, and the
  // holder is empty afterwards.
  void forget() noexcept {
    if (!m_name.empty()) {
      forget_temp(m_name);
      m_name.clear();
    }
  }
  // rmtemp now; the holder is empty afterwards.
  void remove() noexcept {
    if (m_name.empty()) {
      return;
    }
    try {
      rmtemp(m_name);
    } catch (...) {
      // Out of memory while removing: the file stays registered and goes at exit.
    }
    m_name.clear();
  }

 private:
  friend temp_file tempfile(unsigned flags);
  explicit temp_file(std::string name) noexcept : m_name(std::move(name)) {}
  explicit temp_file(exit_code failure) noexcept : m_failure(failure) {}

  std::string m_name;
  exit_code m_failure = exit_code::FILE_ERROR;
};

// Replaces dest by the temporary file, keeping the old dest as the ".bak" file of its
// name. A dest that is a symbolic link is replaced where it leads (link_target), the
// ".bak" beside that file, and stays the link it was. 0, or -1 (dest then still holds
// the old file).
[[nodiscard]] int save_with_backup(const std::string& temp_name, const std::string& dest);

// rmtemp of every registered file; called on every exit path.
void remove_all_temps();

// The TMP directory; an empty text means the current directory. A separator is added
// when the text does not end in one.
void set_temp_dir(std::string_view dir);

// Temporary files follow the output file: its directory and (up to 10 characters of)
// its base name. An empty name makes the output directory the TMP directory.
void set_output_dir(std::string_view output_name);

// The current directory texts (each empty or ending in a separator) and base name.
[[nodiscard]] const std::string& temp_dir();
[[nodiscard]] const std::string& output_dir();
[[nodiscard]] const std::string& temp_base_name();

// Forgets every slot (the files stay where they are) and the outputs noted, and puts the
// directories, the base name and the last failure back to their start. For tests.
void tempfiles_reset();

}  // namespace qex
