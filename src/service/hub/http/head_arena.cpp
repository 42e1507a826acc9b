#include "http/head_arena.h"

#include <cstdint>
#include <new>

namespace hub {

void* HeadArena::allocate(std::size_t size, std::size_t alignment) {
  // The fields ask for nothing over-aligned; the heap's own alignment is
  // what the fallback gives.
  if (alignment > alignof(std::max_align_t)) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
  const std::uintptr_t start = (base + used_ + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  const std::size_t offset = static_cast<std::size_t>(start - base);
  if (offset <= storage_.size() && size <= storage_.size() - offset) {
    used_ = offset + size;
    ++live_;
    return storage_.data() + offset;
  }
  return ::operator new(size);
}

void HeadArena::deallocate(void* pointer) noexcept {
  if (!holds(pointer)) {
    ::operator delete(pointer);
    return;
  }
  if (--live_ == 0) used_ = 0;
}

}  // namespace hub
