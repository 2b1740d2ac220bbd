#pragma once
// File names: existence tests, the tail and extension of a name, the form of temporary
// names, how an existing output is written, and files in the home directory.
//
// Names are std::string; a name's directory part ends in '\', '/' or ':'.

#include <cstddef>
#include <string>
#include <string_view>

namespace qex {

inline constexpr std::size_t QEXPATH_MAX = 50;  // a longer QEXPATH is ignored
// The home directory when QEXPATH gives none: this folder of $HOME.
inline constexpr const char* DEFAULT_HOME_FOLDER = ".qex";

// True if something of that name exists (a symbolic link counts, dangling or not).
[[nodiscard]] bool path_exists(const std::string& path);
// True if the path is (or leads to) a regular file.
[[nodiscard]] bool is_plain_file(const std::string& path);

// What stands under the name of an output file, and so how it is written.
enum class output_target {
  ABSENT,   // nothing: a new file is made
  REGULAR,  // a regular file: replaced, after the question whether to overwrite it
  LINKED,   // a symbolic link to a regular file: asked about like one, then written
            // through the link; the link stays
  DEVICE,   // a FIFO or character device (or a link to one): written in place, no question
  REFUSED,  // a directory, block device, socket or dangling link: never written
};
[[nodiscard]] output_target output_target_of(const std::string& path);
// LINKED or DEVICE: the data goes into what is there, which is never removed, renamed
// over or backed up.
[[nodiscard]] bool is_written_in_place(const std::string& path);
// The name of the file that path leads to: path itself, or for a symbolic link the name
// its chain of links ends at (a relative link taken from the link's own directory),
// whether that exists or not. A chain longer than 40 links is not followed (path).
[[nodiscard]] std::string link_target(const std::string& path);
// The part after the last '\', then after the last '/', then after the last ':'.
[[nodiscard]] std::string path_tail(std::string_view name);
// Offset of path_tail within the name.
[[nodiscard]] std::size_t path_tail_offset(std::string_view name);
// ext strictly shorter than name and name ends with it (case-sensitive).
[[nodiscard]] bool ends_with_extension(std::string_view name, std::string_view ext);
// path_tail of the name holds no '.'.
[[nodiscard]] bool lacks_extension(std::string_view name);
// Unless the name lacks an extension, cuts it at its last '.'.
void strip_extension(std::string& name);
// Appends ext when the name lacks an extension.
void add_default_extension(std::string& name, std::string_view ext);
// strip_extension, then appends ext.
void replace_extension(std::string& name, std::string_view ext);
// The last '.' is followed by '$', two decimal digits and the end.
[[nodiscard]] bool looks_like_temp_name(std::string_view name);
// Every '\' becomes '/'.
void slashes_to_forward(std::string& name);
// The home directory of the rings, the seed file, the configuration and help files,
// empty or ending in a separator: QEXPATH when it names a directory in at most 50
// characters; otherwise $HOME/.qex/ when HOME is set (it need not exist yet); otherwise
// the current directory (empty). A QEXPATH that is set but not used is reported once per
// run: "QEXPATH '...' ignored: too long" or ": not a directory".
[[nodiscard]] std::string home_directory();
// file_name in the home directory.
[[nodiscard]] std::string home_file_path(std::string_view file_name);
// Called before a file is created at path: when path lies in the $HOME/.qex home and
// that folder does not exist yet, it is made, readable by the owner only (0700).
void make_home_directory_for(std::string_view path);
// Forgets that an unusable QEXPATH was reported. For tests.
void paths_reset();

}  // namespace qex
