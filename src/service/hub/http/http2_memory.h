// The HTTP/2 library's allocations for one session. Each request makes and
// frees the same few small blocks (the stream, its frames, the header list
// of its reply); freed blocks are kept by size class and handed out again,
// up to a small bound per session, instead of going back to the heap.
#pragma once

#include <array>
#include <cstddef>

// The library's header uses ssize_t, which MSVC does not define.
#if defined(_MSC_VER)
#include <cstdint>
typedef std::intptr_t ssize_t;
#endif
#include <nghttp2/nghttp2.h>

namespace hub {

class Http2Memory {
 public:
  Http2Memory() = default;
  ~Http2Memory();
  Http2Memory(const Http2Memory&) = delete;
  Http2Memory& operator=(const Http2Memory&) = delete;

  // The allocator to give the library; valid while this lives.
  nghttp2_mem* allocator() { return &allocator_; }

  // Bytes of freed blocks kept for reuse, headers included.
  std::size_t kept_bytes() const { return kept_bytes_; }

 private:
  static constexpr std::size_t CLASS_COUNT = 6;  // 64 .. 2048 bytes with the header

  struct FreeBlock {
    FreeBlock* next;
  };

  void* allocate(std::size_t size);
  void release(void* pointer);
  void* reallocate(void* pointer, std::size_t size);

  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* pointer, void* self);
  static void* on_calloc(std::size_t count, std::size_t size, void* self);
  static void* on_realloc(void* pointer, std::size_t size, void* self);

  std::array<FreeBlock*, CLASS_COUNT> free_{};
  std::size_t kept_bytes_ = 0;
  nghttp2_mem allocator_{this, &on_malloc, &on_free, &on_calloc, &on_realloc};
};

// What one session keeps of freed blocks at most.
inline constexpr std::size_t HTTP2_KEPT_MEMORY = 32 * 1024;

}  // namespace hub
