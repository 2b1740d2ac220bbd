#include "message/stage_files.h"

#include <cerrno>
#include <utility>

#include "base/translate.h"
#include "env/tempfiles.h"
#include "env/wipe.h"

namespace qex {

stage_files::stage_files(std::string in_name, std::string out_name, const char* open_text,
                         const char* create_text)
    : m_in_name(std::move(in_name)),
      m_out_name(std::move(out_name)),
      m_open_text(open_text),
      m_create_text(create_text) {}

bool stage_files::open_input() {
  m_in = open_stage_stream(m_in_name, "rb");
  if (!m_in) {
    msgf_errno(errno, m_open_text, m_in_name.c_str());
    return false;
  }
  m_buffers.attach(m_in.get(), nullptr);
  return true;
}

bool stage_files::open_output() {
  m_out = open_stage_stream(m_out_name, "wb");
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
  if (m_out.close() != 0) {
    msgf("\nFile write error.\n");
    discard_output();
    return -1;
  }
  return result;
}

void stage_files::discard_output() noexcept {
  m_out.reset();
  try {
    if (file_ptr out = open_stage_stream(m_out_name, "r+b")) {
      (void)overwrite_stream(out.get());
    }
  } catch (...) {
    // Out of memory for the stream: the temporary file is still wiped on the way out.
  }
  std::remove(m_out_name.c_str());
}

}  // namespace qex
