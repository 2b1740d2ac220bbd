#include "env/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qex {

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t path_tail_offset(std::string_view name) {
  const std::size_t pos = name.find_last_of("\\/:");
  return pos == std::string_view::npos ? 0 : pos + 1;
}

std::string path_tail(std::string_view name) {
  return std::string(name.substr(path_tail_offset(name)));
}

bool ends_with_extension(std::string_view name, std::string_view ext) {
  return ext.size() < name.size() && name.ends_with(ext);
}

bool lacks_extension(std::string_view name) {
  return name.substr(path_tail_offset(name)).find('.') == std::string_view::npos;
}

void strip_extension(std::string& name) {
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
  if (dot == std::string_view::npos || name.size() - dot != 4) {
    return false;
  }
  return name[dot + 1] == '$' && std::isdigit(static_cast<unsigned char>(name[dot + 2])) &&
         std::isdigit(static_cast<unsigned char>(name[dot + 3]));
}

void slashes_to_forward(std::string& name) { std::replace(name.begin(), name.end(), '\\', '/'); }

std::string home_file_path(std::string_view file_name) {
  std::string result;
  if (const char* home = std::getenv("QEXPATH");
      home != nullptr && std::strlen(home) <= QEXPATH_MAX) {
    result = home;
  }
  if (!result.empty() && result.back() != '\\' && result.back() != '/' && result.back() != ':') {
    result += '/';
  }
  result += file_name;
  return result;
}

}  // namespace qex
