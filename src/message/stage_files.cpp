#include "message/stage_files.h"

#include <cerrno>
#include <utility>

#include "base/translate.h"
#include "env/wipe.h"

namespace qex {

stage_files::stage_files(std::string in_name, std::string out_name, const char* open_text,
                         const char* create_text)
    : m_in_name(std::move(in_name)),
      m_out_name(std::move(out_name)),
      m_open_text(open_text),
      m_create_text(create_text) {}

bool stage_files::open_input() {
  m_in.reset(std::fopen(m_in_name.c_str(), "rb"));
  if (!m_in) {
    msgf_errno(errno, m_open_text, m_in_name.c_str());
    return false;
  }
  m_buffers.attach(m_in.get(), nullptr);
  return true;
}

bool stage_files::open_output() {
  m_out.reset(std::fopen(m_out_name.c_str(), "wb"));
  if (!m_out) {
    msgf_errno(errno, m_create_text, m_out_name.c_str());
    return false;
  }
  m_buffers.attach(nullptr, m_out.get());
  return true;
}

int stage_files::finish(int result) {
  m_in.reset();
  if (!m_out) {
    return result;
  }
  if (result < 0) {
    discard_output();
    return result;
  }
  // A close that fails after the stage flushed and checked its output has still lost
  // data (a delayed write error); the result is no better than a failed write.
  if (std::fclose(m_out.release()) != 0) {
    msgf("\nFile write error.\n");
    discard_output();
    return -1;
  }
  return result;
}

void stage_files::discard_output() noexcept {
  m_out.reset();
  (void)wipe_file(m_out_name);
  std::remove(m_out_name.c_str());
}

}  // namespace qex
