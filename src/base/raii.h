#pragma once
// Wiping and ownership helpers shared by every unit: memory that held secrets is
// cleared before it is released, and files are closed by their owners.

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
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

struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) {
      std::fclose(f);
    }
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

}  // namespace qex
