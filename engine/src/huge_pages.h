// Transparent huge pages for large buffers.
//
// Buffers of tens of megabytes that are filled once and then read end to end
// (graph loads, the rows of an exact index) pay for 4 KiB pages twice: the
// page faults while they are filled, and a TLB miss every 4 KiB while they
// are scanned, which makes a long exact scan markedly slower on small
// pages. The kernel is asked for huge pages with madvise; a kernel that
// refuses simply keeps small pages, so nothing here can fail differently
// from an ordinary allocation.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace lumora {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;
// The line a small allocation starts on.
inline constexpr size_t kCacheLineBytes = 64;

// Advises the whole 2 MiB pages inside [data, data + bytes).
inline void advise_huge_pages(const void* data, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  const uintptr_t end = (start + bytes) & ~uintptr_t{kHugePageBytes - 1};
  if (end > first) {
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
}

// A standard allocator whose allocations of at least one huge page start on
// a huge-page boundary and are advised, so every page of them can be huge.
// Smaller ones start on a cache line, so that no row of a table whose rows
// fill whole lines splits its loads across two. Allocation failure throws
// std::bad_alloc, as std::allocator does.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      return static_cast<T*>(::operator new(bytes, std::align_val_t{kCacheLineBytes}));
    }
    void* data = ::operator new(bytes, std::align_val_t{kHugePageBytes});
    advise_huge_pages(data, bytes);
    return static_cast<T*>(data);
  }

  void deallocate(T* data, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      return ::operator delete(data, bytes, std::align_val_t{kCacheLineBytes});
    }
    ::operator delete(data, bytes, std::align_val_t{kHugePageBytes});
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace lumora
