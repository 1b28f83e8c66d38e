/*
 * Adds slots to a graph and retires them while keeping the parallel per-slot sequences the same
 * length. Both appending methods reserve room first, then hand over to one shared step that takes
 * number `count` and fills the other sequences, so they differ only in who stores the vector.
 * Retiring an id touches just the map, the slot's mark and the live count.
 */
#include "approx/graph_state.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal_fault.h"

namespace lumora {

namespace {

constexpr uint64_t kMaxReservedSlots = uint64_t{1} << 20;

// At least doubles the capacity when it grows, so appending one slot at a time stays cheap:
// capacity 100 and total 101 reserve 200, while total 500 reserves 500.
template <typename T>
void reserve_for(std::vector<T>& values, uint64_t total) {
  if (total > values.capacity()) values.reserve(std::max<uint64_t>(total, 2 * values.capacity()));
}

// The part of a slot's appending that cannot fail: the vector is stored and
// every sequence has room.
uint32_t take_slot(GraphState& graph, uint64_t id, int32_t level,
                   std::vector<std::vector<uint32_t>> upper_lists) {
  const auto slot = static_cast<uint32_t>(graph.count);
  ++graph.count;
  graph.deleted.push_back(0);
  ++graph.live_count;
  graph.ext_ids.push_back(id);
  graph.id_map.insert(id, slot);
  graph.levels.push_back(static_cast<uint8_t>(level));
  graph.neighbors.add_node(std::move(upper_lists));
  return slot;
}

}  // namespace

GraphState::GraphState(const HnswParams& params, uint64_t reserve)
    : vectors(params.dim, reserve, params.norm_fn),
      neighbors(params.m_max0, std::min(reserve, kMaxReservedSlots)),
      rng(params.seed) {
  const uint64_t slots = std::min(reserve, kMaxReservedSlots);
  ext_ids.reserve(slots);
  levels.reserve(slots);
  deleted.reserve(slots);
}

void GraphState::reserve_more(uint64_t extra) {
  const uint64_t total = count + extra;
  reserve_for(ext_ids, total);
  reserve_for(levels, total);
  reserve_for(deleted, total);
  neighbors.reserve_nodes(total);
  // Tombstones have left the map, so it needs room for live ids only.
  id_map.reserve(live_count + extra);
}

uint32_t GraphState::append_slot(uint64_t id, const float* vector, int32_t level) {
  // Everything that can fail comes first, so a failure changes nothing.
  reserve_more(1);
  std::vector<std::vector<uint32_t>> upper_lists(level);
  vectors.push(vector);
  return take_slot(*this, id, level, std::move(upper_lists));
}

uint32_t GraphState::append_stored_slot(uint64_t id, int32_t level) {
  check_invariant(vectors.length() > count, "no stored vector for a new slot");
  reserve_more(1);
  std::vector<std::vector<uint32_t>> upper_lists(level);
  return take_slot(*this, id, level, std::move(upper_lists));
}

// The slot keeps its vector and links, so walks still pass through it, and `count` does not drop.
bool GraphState::tombstone(uint64_t id) {
  uint64_t slot;
  if (!id_map.erase(id, &slot)) return false;
  deleted[slot] = 1;
  --live_count;
  return true;
}

}  // namespace lumora
