/*
 * Serves the library's allocations from malloc blocks in doubling size classes, and sends larger
 * requests straight to the heap. The class stored ahead of the caller's bytes decides at release
 * whether a block joins a free list. Nothing here locks, so calls on one pool must not overlap.
 */
#include "http/http2_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace hub {

namespace {

// Every block starts with its size class, padded to keep the alignment of
// malloc for what follows.
constexpr std::size_t HEADER = alignof(std::max_align_t);
constexpr std::size_t SMALLEST = 64;
constexpr unsigned UNPOOLED = 0xff;

std::size_t class_size(unsigned size_class) { return SMALLEST << size_class; }

unsigned& class_of(void* block) { return *static_cast<unsigned*>(block); }

void* user_part(void* block) { return static_cast<char*>(block) + HEADER; }

void* block_of(void* pointer) { return static_cast<char*>(pointer) - HEADER; }

}  // namespace

// Reaches only blocks on the free lists, so the library's session must be deleted first.
Http2Memory::~Http2Memory() {
  for (FreeBlock* head : free_) {
    while (head != nullptr) {
      FreeBlock* next = head->next;
      std::free(head);
      head = next;
    }
  }
}

void* Http2Memory::allocate(std::size_t size) {
  if (size > SIZE_MAX - HEADER) return nullptr;
  const std::size_t whole = size + HEADER;
  // With a 16-byte header, a request for 100 bytes needs 116 and gets class 1, 128 bytes.
  unsigned size_class = 0;
  while (size_class < CLASS_COUNT && class_size(size_class) < whole) ++size_class;
  if (size_class == CLASS_COUNT) {
    void* block = std::malloc(whole);
    if (block == nullptr) return nullptr;
    class_of(block) = UNPOOLED;
    return user_part(block);
  }
  void* block = free_[size_class];
  if (block != nullptr) {
    free_[size_class] = free_[size_class]->next;
    kept_bytes_ -= class_size(size_class);
  } else {
    block = std::malloc(class_size(size_class));
    if (block == nullptr) return nullptr;
  }
  // Written again even for a reused block, because the free-list link overwrote it.
  class_of(block) = size_class;
  return user_part(block);
}

void Http2Memory::release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = block_of(pointer);
  const unsigned size_class = class_of(block);
  // UNPOOLED is tested first: it is no valid shift count for class_size.
  if (size_class == UNPOOLED || kept_bytes_ + class_size(size_class) > HTTP2_KEPT_MEMORY) {
    std::free(block);
    return;
  }
  auto* kept = new (block) FreeBlock{free_[size_class]};
  free_[size_class] = kept;
  kept_bytes_ += class_size(size_class);
}

void* Http2Memory::reallocate(void* pointer, std::size_t size) {
  if (pointer == nullptr) return allocate(size);
  void* block = block_of(pointer);
  const unsigned size_class = class_of(block);
  if (size_class == UNPOOLED) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    void* grown = std::realloc(block, size + HEADER);
    return grown == nullptr ? nullptr : user_part(grown);
  }
  // The size asked for is not recorded, so growth is judged, and bytes copied, by the block's
  // whole capacity.
  const std::size_t usable = class_size(size_class) - HEADER;
  if (size <= usable) return pointer;
  void* moved = allocate(size);
  // The old block is released only after the copy, so a failed allocation leaves it intact for the
  // caller.
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, usable);
  release(pointer);
  return moved;
}

void* Http2Memory::on_malloc(std::size_t size, void* self) { return static_cast<Http2Memory*>(self)->allocate(size); }

void Http2Memory::on_free(void* pointer, void* self) { static_cast<Http2Memory*>(self)->release(pointer); }

void* Http2Memory::on_calloc(std::size_t count, std::size_t size, void* self) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* pointer = static_cast<Http2Memory*>(self)->allocate(count * size);
  // Reused blocks still hold old bytes, so zeroing cannot be skipped.
  if (pointer != nullptr) std::memset(pointer, 0, count * size);
  return pointer;
}

void* Http2Memory::on_realloc(void* pointer, std::size_t size, void* self) {
  return static_cast<Http2Memory*>(self)->reallocate(pointer, size);
}

}  // namespace hub
