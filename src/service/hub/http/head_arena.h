// Storage for the fields of one HTTP/1 request head at a time. The parser of
// each request takes its field and target allocations from here, so that a
// request with a head of the usual size makes no heap allocation; a larger
// head spills over to the heap. A connection owns one and uses it on its
// worker only.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace hub {

class HeadArena {
 public:
  HeadArena() = default;
  HeadArena(const HeadArena&) = delete;
  HeadArena& operator=(const HeadArena&) = delete;

  void* allocate(std::size_t size, std::size_t alignment);
  void deallocate(void* pointer) noexcept;

 private:
  // A head of a few ordinary fields fits with room to spare.
  static constexpr std::size_t CAPACITY = 1024;

  bool holds(const void* pointer) const noexcept {
    const auto* byte = static_cast<const std::byte*>(pointer);
    return byte >= storage_.data() && byte < storage_.data() + storage_.size();
  }

  alignas(std::max_align_t) std::array<std::byte, CAPACITY> storage_;
  std::size_t used_ = 0;
  // Allocations not yet given back; at zero the whole storage is free again.
  std::size_t live_ = 0;
};

// The allocator the parser's fields take, handing out the arena's storage.
template <class T>
class HeadAllocator {
 public:
  using value_type = T;

  explicit HeadAllocator(HeadArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  HeadAllocator(const HeadAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
  }
  void deallocate(T* pointer, std::size_t) noexcept { arena_->deallocate(pointer); }

  HeadArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const HeadAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  HeadArena* arena_;
};

}  // namespace hub
