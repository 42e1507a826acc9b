// The HTTP/2 library's per-session allocator: blocks of every size keep
// their bytes apart, realloc keeps the contents across size classes, a
// reused block comes back zeroed from calloc, and what is kept for reuse
// stays within its bound.
#include "http/http2_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace hub {
namespace {

struct Library {
  nghttp2_mem* mem;
  void* malloc(std::size_t size) const { return mem->malloc(size, mem->mem_user_data); }
  void free(void* pointer) const { mem->free(pointer, mem->mem_user_data); }
  void* calloc(std::size_t count, std::size_t size) const { return mem->calloc(count, size, mem->mem_user_data); }
  void* realloc(void* pointer, std::size_t size) const { return mem->realloc(pointer, size, mem->mem_user_data); }
};

bool filled_with(const void* pointer, std::size_t size, char fill) {
  const auto* bytes = static_cast<const char*>(pointer);
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != fill) return false;
  return true;
}

// Sizes at the edges of the size classes, and past the largest.
const std::vector<std::size_t> SIZES = {0, 1, 47, 48, 49, 112, 113, 500, 2032, 2033, 5000, 100000};

TEST(Http2Memory, BlocksOfEverySizeKeepTheirBytesApartAndAligned) {
  Http2Memory memory;
  const Library library{memory.allocator()};
  for (int pass = 0; pass < 2; ++pass) {  // the second pass takes reused blocks
    std::vector<std::pair<void*, std::size_t>> blocks;
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
      void* block = library.malloc(SIZES[i]);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
      std::memset(block, 'a' + static_cast<int>(i), SIZES[i]);
      blocks.emplace_back(block, SIZES[i]);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
      EXPECT_TRUE(filled_with(blocks[i].first, blocks[i].second, static_cast<char>('a' + i))) << SIZES[i];
    for (auto& [block, size] : blocks) library.free(block);
  }
  library.free(nullptr);
}

TEST(Http2Memory, ReallocKeepsTheContentsAcrossSizeClasses) {
  Http2Memory memory;
  const Library library{memory.allocator()};
  std::string expected = "x";
  void* block = library.realloc(nullptr, expected.size());
  ASSERT_NE(block, nullptr);
  std::memcpy(block, expected.data(), expected.size());
  for (std::size_t size : {40, 100, 1000, 3000, 70000, 200, 20}) {
    block = library.realloc(block, size);
    ASSERT_NE(block, nullptr) << size;
    const std::size_t kept = std::min(expected.size(), size);
    ASSERT_EQ(std::string(static_cast<const char*>(block), kept), expected.substr(0, kept)) << size;
    expected = expected.substr(0, kept) + std::string(size - kept, static_cast<char>('0' + size % 10));
    std::memcpy(block, expected.data(), size);
  }
  library.free(block);
}

TEST(Http2Memory, CallocZeroesReusedBlocksAndRefusesOverflow) {
  Http2Memory memory;
  const Library library{memory.allocator()};
  void* block = library.malloc(100);
  std::memset(block, 0x5a, 100);
  library.free(block);
  void* again = library.calloc(10, 10);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(filled_with(again, 100, 0));
  library.free(again);
  EXPECT_EQ(library.calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(library.malloc(SIZE_MAX - 4), nullptr);
}

TEST(Http2Memory, WhatIsKeptForReuseStaysWithinItsBound) {
  Http2Memory memory;
  const Library library{memory.allocator()};
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i)
    for (std::size_t size : {30, 200, 1500}) blocks.push_back(library.malloc(size));
  for (void* block : blocks) library.free(block);
  EXPECT_GT(memory.kept_bytes(), 0u);
  EXPECT_LE(memory.kept_bytes(), HTTP2_KEPT_MEMORY);
  // A freed block of a size is what the next request of that size gets.
  void* first = library.malloc(30);
  library.free(first);
  EXPECT_EQ(library.malloc(30), first);
  library.free(first);
}

}  // namespace
}  // namespace hub
