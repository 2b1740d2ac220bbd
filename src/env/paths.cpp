/*
 * Takes file names apart, finds out what stands under a name on disk, and locates the home
 * directory. The extension functions build on path_tail_offset, so a dot in a directory name does
 * not count as an extension. home_file_path and make_home_directory_for rely on home_directory,
 * which reads the environment anew at each call. The one state kept between calls is the flag that
 * limits the report of an unusable QEXPATH to one per run.
 */
#include "env/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/translate.h"

namespace qex {

namespace {

// Whether an unusable QEXPATH has been reported in this run.
struct paths_state {
  bool qexpath_reported = false;
};

paths_state state;

bool is_separator(char c) {
  return c == '\\' || c == '/' || c == ':';
}

// $HOME/.qex/, or empty without a HOME.
std::string default_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return {};
  }
  std::string dir = home;
  if (!is_separator(dir.back())) {
    dir += '/';
  }
  return dir + DEFAULT_HOME_FOLDER + "/";
}

}  // namespace

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path) {
  constexpr int MAX_LINKS = 40;
  std::string name = path;
  for (int i = 0; i < MAX_LINKS; ++i) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return name;
    }
    // The buffer is one byte longer than the length lstat reported: for a 10-byte link it holds
    // 11, and a result of 11 means that the link has grown since. Some file systems report a
    // length of 0 for links, for which 255 is assumed.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      return path;  // changed while it was looked at
    }
    target.resize(static_cast<std::size_t>(n));
    // A relative target replaces only the last part of the name: /a/b/link pointing to ../c
    // becomes /a/b/../c. The ".." is left in, and the next lstat resolves it.
    if (target[0] != '/') {
      const std::size_t slash = name.rfind('/');
      target = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + target;
    }
    name = std::move(target);
  }
  return path;
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

output_target output_target_of(const std::string& path) {
  struct stat link_st;
  // Every failure of lstat counts as absent, not just a missing name.
  if (::lstat(path.c_str(), &link_st) != 0) {
    return output_target::ABSENT;
  }
  if (S_ISREG(link_st.st_mode)) {
    return output_target::REGULAR;
  }
  struct stat st;
  // The name itself is not a regular file here, and stat follows links. A regular file found below
  // must therefore lie behind a link, and a link that leads nowhere fails at this call.
  if (::stat(path.c_str(), &st) != 0) {
    return output_target::REFUSED;
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    return output_target::DEVICE;
  }
  if (S_ISREG(st.st_mode)) {
    return output_target::LINKED;
  }
  return output_target::REFUSED;
}

bool is_written_in_place(const std::string& path) {
  const output_target t = output_target_of(path);
  return t == output_target::LINKED || t == output_target::DEVICE;
}

std::size_t path_tail_offset(std::string_view name) {
  const std::size_t pos = name.find_last_of("\\/:");
  return pos == std::string_view::npos ? 0 : pos + 1;
}

std::string path_tail(std::string_view name) {
  return std::string(name.substr(path_tail_offset(name)));
}

bool ends_with_extension(std::string_view name, std::string_view ext) {
  // The strict comparison keeps a name that is nothing but the extension from matching: ".txt"
  // does not end with the extension ".txt", "a.txt" does.
  return ext.size() < name.size() && name.ends_with(ext);
}

bool lacks_extension(std::string_view name) {
  return name.substr(path_tail_offset(name)).find('.') == std::string_view::npos;
}

void strip_extension(std::string& name) {
  // The test makes sure that the last dot lies in the tail. "dir.d/file" stays whole, where a bare
  // rfind would cut it to "dir"; "a.tar.gz" becomes "a.tar".
  if (!lacks_extension(name)) {
    name.resize(name.rfind('.'));
  }
}

void add_default_extension(std::string& name, std::string_view ext) {
  if (lacks_extension(name)) {
    name += ext;
  }
}

void replace_extension(std::string& name, std::string_view ext) {
  strip_extension(name);
  name += ext;
}

bool looks_like_temp_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // For "a.$07" the size is 5 and the dot at 1, which leaves 4. This length also keeps the three
  // indexes below within the name.
  if (dot == std::string_view::npos || name.size() - dot != 4) {
    return false;
  }
  return name[dot + 1] == '$' && std::isdigit(static_cast<unsigned char>(name[dot + 2])) &&
         std::isdigit(static_cast<unsigned char>(name[dot + 3]));
}

void slashes_to_forward(std::string& name) {
  std::replace(name.begin(), name.end(), '\\', '/');
}

std::string home_directory() {
  const char* qexpath = std::getenv("QEXPATH");
  if (qexpath != nullptr && *qexpath != '\0') {
    const char* why = nullptr;
    struct stat st;
    if (std::strlen(qexpath) > QEXPATH_MAX) {
      why = "\aQEXPATH '%s' ignored: too long\n";
    } else if (::stat(qexpath, &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "\aQEXPATH '%s' ignored: not a directory\n";
    }
    if (why == nullptr) {
      std::string dir = qexpath;
      if (!is_separator(dir.back())) {
        dir += '/';
      }
      return dir;
    }
    if (!state.qexpath_reported) {
      state.qexpath_reported = true;
      msgf(why, qexpath);
    }
  }
  return default_home();
}

std::string home_file_path(std::string_view file_name) {
  std::string result = home_directory();
  result += file_name;
  return result;
}

void make_home_directory_for(std::string_view path) {
  const std::string home = default_home();
  // Nothing is made when a usable QEXPATH has moved the home elsewhere, even if path lies below
  // $HOME/.qex/.
  if (home.empty() || path.substr(0, home.size()) != home || home_directory() != home) {
    return;
  }
  // The trailing slash has to go: with it lstat would follow a symbolic link. Without it the link
  // itself is seen, so even a dangling one counts as present and mkdir is not tried.
  std::string dir = home.substr(0, home.size() - 1);
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    return;
  }
  // A failure shows when the file itself cannot be created.
  (void)::mkdir(dir.c_str(), 0700);
}

void paths_reset() {
  state = paths_state{};
}

}  // namespace qex
