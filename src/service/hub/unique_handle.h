// Move-only owner of one operating-system handle. The traits say what the
// handle type is, which values mean "no handle" and how to close it.
#pragma once

#include <utility>

namespace hub {

template <class Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;

  UniqueHandle() = default;
  explicit UniqueHandle(Native value) : value_(value) {}
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.take()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return Traits::is_valid(value_); }
  explicit operator bool() const { return valid(); }
  Native get() const { return value_; }

  // Gives up ownership without closing.
  [[nodiscard]] Native take() { return std::exchange(value_, Traits::empty()); }

  void reset(Native value = Traits::empty()) {
    Native old = std::exchange(value_, value);
    if (Traits::is_valid(old)) Traits::close(old);
  }

 private:
  Native value_ = Traits::empty();
};

}  // namespace hub
