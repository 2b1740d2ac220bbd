#include "armor/line_source.h"
#include "env/tempfiles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace qex {
namespace {

// The first LF or CR in [p, end), or end.
const char* find_line_end(const char* p, const char* end) {
  const auto* lf =
      static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* const stop = lf != nullptr ? lf : end;
  const auto* cr =
      static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
  return cr != nullptr ? cr : stop;
}

}  // namespace

line_source::line_source(file_ptr file, std::string name)
    : m_file(std::move(file)), m_name(std::move(name)), m_buf(BLOCK_SIZE) {}

// The buffer may have held the text of a clear-signed message.
line_source::~line_source() {
  wipe(m_buf.data(), m_buf.size());
  m_line.resize(m_line.capacity());
  wipe(m_line.data(), m_line.size());
}

std::FILE* line_source::file() {
  if (m_len != 0) {
    std::fseek(m_file.get(), tell(), SEEK_SET);
    drop_buffer();
  }
  return m_file.get();
}

const std::string* line_source::read() {
  if (read_in_buffer()) {
    count_line();
    return &m_line;
  }
  // The line runs past the buffer: character by character, refilling as it goes.
  char kept[ARMOR_LINE_KEEP];
  std::size_t n = 0;
  bool rest_blank = true;
  int c = get();
  if (c == EOF) {
    return nullptr;
  }
  for (; c != EOF && c != '\n'; c = get()) {
    if (c == '\r') {
      skip_lf();
      break;
    }
    if (n < ARMOR_LINE_KEEP) {
      kept[n++] = static_cast<char>(c);
    } else if (c != ' ') {
      rest_blank = false;
    }
  }
  if (rest_blank) {
    while (n > 0 && kept[n - 1] == ' ') {
      --n;
    }
  }
  m_line.assign(kept, n);
  wipe(kept, sizeof kept);
  count_line();
  return &m_line;
}

bool line_source::skip() {
  const char* const start = m_buf.data() + m_pos;
  const char* const end = m_buf.data() + m_len;
  const char* const q = find_line_end(start, end);
  // A CR as the last byte of the buffer may be followed by the LF of the same line end.
  if (q != end && !(*q == '\r' && q + 1 == end)) {
    m_pos += static_cast<std::size_t>(q - start) + (*q == '\r' && q[1] == '\n' ? 2 : 1);
    count_line();
    return true;
  }
  int c = get();
  if (c == EOF) {
    return false;
  }
  for (; c != EOF && c != '\n'; c = get()) {
    if (c == '\r') {
      skip_lf();
      break;
    }
  }
  count_line();
  return true;
}

// With no block in the buffer the stream's own position (which counts a character put
// back into it by a direct reader).
long line_source::tell() const {
  return m_len == 0 ? std::ftell(m_file.get()) : m_base + static_cast<long>(m_pos);
}

void line_source::seek(long pos) {
  std::fseek(m_file.get(), pos, SEEK_SET);
  drop_buffer();
}

void line_source::count_line() {
  if (m_counting) {
    ++m_count;
  }
}

void line_source::uncount_line() {
  if (m_counting && m_count > 0) {
    --m_count;
  }
}

bool line_source::next_part_file() {
  if (m_name.empty()) {
    return false;
  }
  std::string name = m_name;
  std::size_t first_digit = name.size();
  while (first_digit > 0 && std::isdigit(static_cast<unsigned char>(name[first_digit - 1]))) {
    --first_digit;
  }
  const auto try_open = [&](const std::string& n) {
    file_ptr f = open_stage_stream(n, "rb");
    if (!f) {
      return false;
    }
    if (m_counting) {
      m_first_end = tell();
    }
    m_file = std::move(f);
    m_name = n;
    m_counting = false;
    drop_buffer();
    return true;
  };
  for (std::size_t j = name.size(); j > first_digit; --j) {
    if (name[j - 1] != '9') {
      ++name[j - 1];
      return try_open(name);
    }
    name[j - 1] = '0';
  }
  // The carry ran past the digits.
  if (first_digit > 0) {
    const char saved = name[first_digit - 1];
    name[first_digit - 1] = '1';
    if (try_open(name)) {
      return true;
    }
    name[first_digit - 1] = saved;
  }
  name.insert(first_digit, 1, '1');
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot - 1 > 2) {
    return false;
  }
  return try_open(name);
}

int line_source::get() {
  if (m_pos == m_len) {
    m_base = std::ftell(m_file.get());
    m_pos = 0;
    m_len = std::fread(m_buf.data(), 1, m_buf.size(), m_file.get());
    if (m_len == 0) {
      return EOF;
    }
  }
  return static_cast<unsigned char>(m_buf[m_pos++]);
}

// The common case: the whole line and its line end are in the buffer. False (nothing
// consumed) when the line runs past the buffer's end.
bool line_source::read_in_buffer() {
  const char* const start = m_buf.data() + m_pos;
  const char* const end = m_buf.data() + m_len;
  const char* const q = find_line_end(start, end);
  if (q == end || (*q == '\r' && q + 1 == end)) {
    return false;
  }
  const auto length = static_cast<std::size_t>(q - start);
  std::size_t n = std::min(length, ARMOR_LINE_KEEP);
  bool rest_blank = true;
  for (const char* r = start + n; r < q; ++r) {
    rest_blank = rest_blank && *r == ' ';
  }
  if (rest_blank) {
    while (n > 0 && start[n - 1] == ' ') {
      --n;
    }
  }
  m_line.assign(start, n);
  const std::size_t line_end = *q == '\r' && q[1] == '\n' ? 2 : 1;
  m_pos += length + line_end;
  return true;
}

// After a CR: an LF that follows belongs to the same line end.
void line_source::skip_lf() {
  const int c = get();
  if (c != '\n' && c != EOF) {
    --m_pos;
  }
}

void line_source::drop_buffer() {
  m_pos = 0;
  m_len = 0;
}

}  // namespace qex
