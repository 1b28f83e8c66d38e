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

#include "prefetch.h"

namespace lumora {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes).
inline void advise_huge_pages(const void* data, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  const uintptr_t end = (start + bytes) & ~uintptr_t{kHugePageBytes - 1};
  if (end > first) {
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
}

// What a mapping of `bytes` covers: whole small pages.
inline size_t mapped_length(size_t bytes) {
  const size_t page = 4096;
  return (bytes + page - 1) & ~(page - 1);
}

// `bytes` of fresh zeroed memory on a huge-page boundary, advised: one huge
// page more is mapped and the parts before the boundary and after the end
// are unmapped again.
inline void* map_huge_aligned(size_t bytes) {
  const size_t length = mapped_length(bytes);
  void* mapped = ::mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t first = (start + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
  if (first > start) ::munmap(mapped, first - start);
  const uintptr_t end = start + length + kHugePageBytes;
  if (end > first + length) ::munmap(reinterpret_cast<void*>(first + length), end - first - length);
  advise_huge_pages(reinterpret_cast<void*>(first), bytes);
  return reinterpret_cast<void*>(first);
}

// A standard allocator whose allocations of at least one huge page are
// mapped on their own, start on a huge-page boundary and are advised, so
// every page of them can be huge, and go back to the system when freed: a
// buffer of tens of megabytes that lives for one step of a build does not
// stay in the process's heap after it (the C library keeps freed heap memory
// and maps only what it judges large). Smaller ones start on a cache line,
// so that no row of a table whose rows fill whole lines splits its loads
// across two. Allocation failure throws std::bad_alloc, as std::allocator
// does.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - kHugePageBytes) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      return static_cast<T*>(::operator new(bytes, std::align_val_t{kCacheLine}));
    }
    return static_cast<T*>(map_huge_aligned(bytes));
  }

  void deallocate(T* data, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) {
      return ::operator delete(data, bytes, std::align_val_t{kCacheLine});
    }
    ::munmap(data, mapped_length(bytes));
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace lumora
