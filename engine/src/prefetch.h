// Software prefetch of a byte range, for the exact scans and the graph walks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

inline constexpr size_t kCacheLine = 64;

// Asks for every cache line of the `bytes` bytes that start `ahead` bytes
// after `row`. Past the stored rows this only names addresses (a prefetch
// never faults); the address arithmetic is done on integers for that reason.
inline void prefetch_ahead(const float* row, size_t ahead, size_t bytes) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(row) + ahead;
  for (uintptr_t line = first & ~uintptr_t{kCacheLine - 1}; line < first + bytes;
       line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace lumora
