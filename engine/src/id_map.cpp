#include "id_map.h"

#include <atomic>
#include <random>

namespace lumora {

uint64_t fresh_map_seed() {
  // One draw from the system's entropy source per process, then a counter
  // through a mixer: distinct, unpredictable seeds without a syscall per map.
  static const uint64_t base = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t x = base + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

}  // namespace lumora
