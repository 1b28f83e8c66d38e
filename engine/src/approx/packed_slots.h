// A table of slot numbers in as few whole bytes as the graph's slots need:
// three while it has at most 2^24 of them, four beyond. A bulk build's
// refinement holds up to 2M of them for every slot it refines, which
// otherwise comes to a fifth of a finished index of 128-dimensional vectors
// at M = 16.
//
// Entries written concurrently must be distinct; reads may not overlap
// writes (a read loads four bytes, one of them possibly the next entry's).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "coding.h"
#include "huge_pages.h"

namespace lumora {

class PackedSlots {
 public:
  PackedSlots() = default;
  // Room for `count` entries, each below `slot_limit`, all 0.
  PackedSlots(uint64_t count, uint64_t slot_limit)
      : width_(slot_limit <= kThreeByteLimit ? 3 : 4), bytes_(count * width_ + 1, 0) {}

  uint32_t get(uint64_t i) const {
    const auto value = decode_fixed<uint32_t>(bytes_.data() + i * width_);
    return width_ == 4 ? value : value & (kThreeByteLimit - 1);
  }

  void set(uint64_t i, uint32_t slot) {
    uint8_t bytes[sizeof slot];
    encode_fixed(bytes, slot);
    std::copy(bytes, bytes + width_, bytes_.begin() + static_cast<std::ptrdiff_t>(i * width_));
  }

 private:
  static constexpr uint64_t kThreeByteLimit = uint64_t{1} << 24;

  uint64_t width_ = 4;
  // One byte past the last entry, so that a read of four always stays inside.
  std::vector<uint8_t, HugePageAllocator<uint8_t>> bytes_;
};

}  // namespace lumora
