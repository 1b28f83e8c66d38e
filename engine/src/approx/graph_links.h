// GraphLinks: the neighbour lists of every slot, layer 0 first.
//
// Layer 0 is the hot path of every search, so its lists live in one flat
// array of fixed-stride rows: [degree, up to row_capacity slots]. The row
// capacity starts at min(m_max0, 64) and doubles (up to m_max0) only when a
// list needs more room, so a huge M costs memory in proportion to the lists
// actually held, not to M. Lists on layers 1 and up are few (about one slot
// in M has any) and live in per-slot vectors.
//
// Slot numbers are 32-bit: the engine never holds more than 100,000,000
// slots. Every list keeps exactly the order its writer gave it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumora {

class GraphLinks {
 public:
  GraphLinks(uint64_t m_max0, uint64_t reserve_slots);

  uint64_t node_count() const { return upper_.size(); }

  // Makes room for `slots` nodes in total, so add_node cannot allocate.
  void reserve_nodes(uint64_t slots);

  // Appends a node with an empty layer-0 list and the given (empty) lists for
  // layers 1 to its level. Allocates only beyond reserve_nodes.
  void add_node(std::vector<std::vector<uint32_t>> upper_lists);

  // The list of `slot` on `layer`, which the slot must have.
  std::span<const uint32_t> get(uint32_t slot, int32_t layer) const {
    if (layer == 0) {
      const uint32_t* row = layer0_.data() + static_cast<uint64_t>(slot) * stride_;
      return {row + 1, row[0]};
    }
    const std::vector<uint32_t>& list = upper_[slot][layer - 1];
    return {list.data(), list.size()};
  }

  // Whether `slot` has a list on `layer` (layer >= 0).
  bool has_layer(uint32_t slot, int32_t layer) const {
    return static_cast<uint64_t>(layer) <= upper_[slot].size();
  }

  // Replaces the list; on layer 0 its length is at most m_max0.
  void assign(uint32_t slot, int32_t layer, std::span<const uint32_t> list);
  // Appends to the list; on layer 0 its length stays at most m_max0.
  void push_back(uint32_t slot, int32_t layer, uint32_t neighbor);

  // Widens the layer-0 rows now, if needed, so that assigning lists of up to
  // `degree` (at most m_max0) slots cannot move them. Threads that assign
  // different slots' lists at once rely on it: only widening touches rows
  // other than the one assigned.
  void reserve_degree(uint64_t degree) { ensure_row_capacity(degree); }

  // The first byte of a layer-0 row, for prefetching.
  const void* row_address(uint32_t slot) const {
    return layer0_.data() + static_cast<uint64_t>(slot) * stride_;
  }

 private:
  // Widens every layer-0 row so a list of `degree` slots fits.
  void ensure_row_capacity(uint64_t degree);

  uint64_t m_max0_;
  uint64_t stride_;  // 1 + row capacity
  std::vector<uint32_t> layer0_;
  std::vector<std::vector<std::vector<uint32_t>>> upper_;  // layers 1.. per slot
};

}  // namespace lumora
