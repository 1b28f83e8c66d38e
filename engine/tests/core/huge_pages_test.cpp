// HugePageAllocator: large buffers start on a huge page, are mapped whole
// and go back to the system when freed; small ones start on a cache line.
#include "huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumora {
namespace {

bool mapped(const void* page) {
  unsigned char resident;
  return ::mincore(const_cast<void*>(page), 1, &resident) == 0 || errno != ENOMEM;
}

TEST(HugePageAllocator, LargeBuffersStartOnAHugePageAndAreUnmappedWhenFreed) {
  for (const size_t bytes : {kHugePageBytes, kHugePageBytes + 4, 5 * kHugePageBytes + 12}) {
    SCOPED_TRACE(bytes);
    HugePageAllocator<uint8_t> allocator;
    uint8_t* const data = allocator.allocate(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kHugePageBytes, 0u);
    std::memset(data, 0xAB, bytes);
    const auto last_page = reinterpret_cast<uintptr_t>(data + bytes - 1) & ~uintptr_t{4095};
    allocator.deallocate(data, bytes);
    EXPECT_FALSE(mapped(data));
    EXPECT_FALSE(mapped(reinterpret_cast<const void*>(last_page)));
  }
}

TEST(HugePageAllocator, SmallBuffersStartOnACacheLine) {
  for (const size_t bytes : {size_t{1}, size_t{100}, kHugePageBytes - 1}) {
    HugePageAllocator<uint8_t> allocator;
    uint8_t* const data = allocator.allocate(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kCacheLine, 0u) << bytes;
    allocator.deallocate(data, bytes);
  }
}

}  // namespace
}  // namespace lumora
