#pragma once
// The file a stage of the outgoing or incoming chain reads: the user's own file, which
// the chain never removes, or a temporary file the chain holds until the next stage has
// read it.

#include <string>
#include <utility>

#include "env/tempfiles.h"

namespace qex {

class stage_file {
 public:
  stage_file() = default;
  explicit stage_file(std::string users_file) : m_name(std::move(users_file)) {}
  explicit stage_file(temp_file temp) : m_temp(std::move(temp)) { m_name = m_temp.name(); }
  stage_file(stage_file&& other) noexcept
      : m_name(std::exchange(other.m_name, std::string())), m_temp(std::move(other.m_temp)) {}
  // A temporary file held so far is removed.
  stage_file& operator=(stage_file&& other) noexcept {
    if (this != &other) {
      m_temp = std::move(other.m_temp);
      m_name = std::exchange(other.m_name, std::string());
    }
    return *this;
  }

  [[nodiscard]] const std::string& name() const noexcept { return m_name; }
  [[nodiscard]] bool is_temporary() const noexcept { return static_cast<bool>(m_temp); }

  // The next stage's output becomes the file to read; a temporary file read so far is
  // removed.
  void advance(temp_file next) {
    m_temp = std::move(next);
    m_name = m_temp.name();
  }
  // The temporary file, handed over (empty for the user's file); nothing is held after.
  [[nodiscard]] temp_file take_temporary() noexcept {
    m_name.clear();
    return std::move(m_temp);
  }

 private:
  std::string m_name;
  temp_file m_temp;
};

}  // namespace qex
