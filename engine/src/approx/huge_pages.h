// Asks the kernel to back a large buffer with transparent huge pages.
//
// A graph load fills buffers of tens of megabytes that were never touched;
// with 4 KiB pages the page faults alone cost more than the copies into
// them. Only the whole 2 MiB pages inside the range are advised, and a
// kernel that refuses simply keeps small pages, so the call cannot fail.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace lumora {

inline void advise_huge_pages(const void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > first) {
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
}

}  // namespace lumora
