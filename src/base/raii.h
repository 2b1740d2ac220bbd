#pragma once
// Wiping and ownership helpers shared by every unit: memory that held secrets is
// cleared before it is released, and files are closed by their owners.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qex {

// Clears n bytes at p in a way the optimiser may not remove.
inline void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

// A value that is cleared to zero on every path out of its scope.
template <class T>
requires std::is_trivially_copyable_v<T>
class wiped {
 public:
  wiped() = default;
  wiped(const wiped&) = delete;
  wiped& operator=(const wiped&) = delete;
  ~wiped() { wipe(&m_value, sizeof m_value); }
  T& operator*() noexcept { return m_value; }
  const T& operator*() const noexcept { return m_value; }
  T* operator->() noexcept { return &m_value; }
  T* get() noexcept { return &m_value; }

 private:
  T m_value{};
};

// Allocator that clears memory before handing it back.
template <class T>
struct secure_allocator {
  using value_type = T;
  secure_allocator() noexcept = default;
  template <class U>
  secure_allocator(const secure_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const secure_allocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using secure_vector = std::vector<T, secure_allocator<T>>;
using secure_string = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;

// A buffer of fixed capacity on the heap, not cleared when made, that clears when it goes
// only as much as it was told it held (held()): a large buffer that a small input uses a
// page of costs a page.
class wiped_buffer {
 public:
  explicit wiped_buffer(std::size_t capacity)
      : m_bytes(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), m_capacity(capacity) {}
  wiped_buffer(const wiped_buffer&) = delete;
  wiped_buffer& operator=(const wiped_buffer&) = delete;
  ~wiped_buffer() { wipe(m_bytes.get(), m_held); }
  [[nodiscard]] std::uint8_t* data() noexcept { return m_bytes.get(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return m_capacity; }
  // The first n bytes have held data (n at most the capacity).
  void held(std::size_t n) noexcept { m_held = std::min(std::max(m_held, n), m_capacity); }

 private:
  std::unique_ptr<std::uint8_t[]> m_bytes;
  std::size_t m_capacity;
  std::size_t m_held = 0;
};

// An open stream that owns it and its buffer. stdio would buffer the stream in memory of
// its own and free it unwiped, with the last plaintext, key or pass phrase bytes that
// went through it still there; so the stream gets a buffer of its own (given to it before
// any I/O, so wrap a stream straight after opening it), which is wiped once the stream
// is closed. Move-only; an empty holder holds no stream.
class file_ptr {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  file_ptr() noexcept = default;
  file_ptr(std::nullptr_t) noexcept {}
  // Takes the stream (null for none). Running out of memory for the buffer closes it
  // and throws std::bad_alloc.
  explicit file_ptr(std::FILE* f) { reset(f); }
  file_ptr(file_ptr&& other) noexcept
      : m_file(std::exchange(other.m_file, nullptr)), m_buffer(std::move(other.m_buffer)) {}
  file_ptr& operator=(file_ptr&& other) noexcept {
    if (this != &other) {
      (void)close();
      m_file = std::exchange(other.m_file, nullptr);
      m_buffer = std::move(other.m_buffer);
    }
    return *this;
  }
  file_ptr(const file_ptr&) = delete;
  file_ptr& operator=(const file_ptr&) = delete;
  ~file_ptr() { (void)close(); }

  [[nodiscard]] std::FILE* get() const noexcept { return m_file; }
  explicit operator bool() const noexcept { return m_file != nullptr; }
  friend bool operator==(const file_ptr& f, std::nullptr_t) noexcept { return !f; }

  // Closes the stream held so far, then takes f.
  void reset(std::FILE* f = nullptr) {
    (void)close();
    if (f == nullptr) {
      return;
    }
    try {
      m_buffer = std::make_unique<char[]>(BUFFER_SIZE);
    } catch (...) {
      std::fclose(f);
      throw;
    }
    m_file = f;
    std::setvbuf(m_file, m_buffer.get(), _IOFBF, BUFFER_SIZE);
  }
  // fclose's result (0 when nothing was held); the buffer is wiped after it.
  int close() noexcept {
    int status = 0;
    if (m_file != nullptr) {
      status = std::fclose(m_file);
      m_file = nullptr;
    }
    if (m_buffer) {
      wipe(m_buffer.get(), BUFFER_SIZE);
      m_buffer.reset();
    }
    return status;
  }

 private:
  std::FILE* m_file = nullptr;
  std::unique_ptr<char[]> m_buffer;
};

}  // namespace qex
