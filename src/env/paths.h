#pragma once
// File names: existence tests, the tail and extension of a name, the form of temporary
// names, and files in the home directory (QEXPATH).
//
// Names are std::string; a name's directory part ends in '\', '/' or ':'.

#include <cstddef>
#include <string>
#include <string_view>

namespace qex {

inline constexpr std::size_t QEXPATH_MAX = 50;  // a longer QEXPATH is ignored

// True if something of that name exists (a symbolic link counts, dangling or not).
[[nodiscard]] bool path_exists(const std::string& path);
// True if the path is (or leads to) a regular file.
[[nodiscard]] bool is_plain_file(const std::string& path);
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
// file_name in the home directory: QEXPATH (ignored when over 50 characters) joined
// with '/', or file_name alone.
[[nodiscard]] std::string home_file_path(std::string_view file_name);

}  // namespace qex
