// Unsigned 64-bit arithmetic that sticks at the largest value instead of
// wrapping: for upper bounds computed from untrusted header fields, where
// "too large to matter" is an answer and a wrapped value would be a lie.
#pragma once

#include <cstdint>
#include <limits>

namespace lumora {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace lumora
