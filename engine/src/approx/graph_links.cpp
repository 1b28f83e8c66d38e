/*
 * Keeps each slot's layer-0 list in a row of one shared array and its higher lists in nested
 * vectors, both growing by one entry per added node. Layer-0 writes first make the rows wide
 * enough; widening replaces the whole array, so spans and row addresses taken earlier then dangle.
 */
#include "approx/graph_links.h"

#include <algorithm>
#include <cstring>

#include "huge_pages.h"
#include "internal_fault.h"

namespace lumora {

namespace {

constexpr uint64_t kInitialRowCapacity = 64;

}  // namespace

GraphLinks::GraphLinks(uint64_t m_max0, uint64_t reserve_slots)
    : m_max0_(m_max0), stride_(1 + std::min(m_max0, kInitialRowCapacity)) {
  reserve_nodes(reserve_slots);
}

void GraphLinks::reserve_nodes(uint64_t slots) {
  if (slots <= upper_.capacity()) return;
  // Grow geometrically so one-at-a-time reservations stay amortised.
  const uint64_t wanted = std::max<uint64_t>(slots, upper_.capacity() * 2);
  // Reserved before upper_, whose capacity is the test above: if this allocation throws, a later
  // call still tries again.
  layer0_.reserve(wanted * stride_);
  advise_huge_pages(layer0_.data(), layer0_.capacity() * sizeof(uint32_t));
  upper_.reserve(wanted);
}

void GraphLinks::add_node(std::vector<std::vector<uint32_t>> upper_lists) {
  layer0_.resize(layer0_.size() + stride_, 0);
  upper_.push_back(std::move(upper_lists));
}

void GraphLinks::assign(uint32_t slot, int32_t layer, std::span<const uint32_t> list) {
  if (layer > 0) {
    upper_[slot][layer - 1].assign(list.begin(), list.end());
    return;
  }
  check_invariant(list.size() <= m_max0_, "layer-0 list above its limit");
  ensure_row_capacity(list.size());
  uint32_t* row = layer0_.data() + static_cast<uint64_t>(slot) * stride_;
  row[0] = static_cast<uint32_t>(list.size());
  std::copy(list.begin(), list.end(), row + 1);
}

void GraphLinks::push_back(uint32_t slot, int32_t layer, uint32_t neighbor) {
  if (layer > 0) {
    upper_[slot][layer - 1].push_back(neighbor);
    return;
  }
  const uint64_t degree = layer0_[static_cast<uint64_t>(slot) * stride_] + uint64_t{1};
  check_invariant(degree <= m_max0_, "layer-0 list above its limit");
  ensure_row_capacity(degree);
  // Computed only after the capacity check, which may change both the array and stride_.
  uint32_t* row = layer0_.data() + static_cast<uint64_t>(slot) * stride_;
  row[degree] = neighbor;
  row[0] = static_cast<uint32_t>(degree);
}

void GraphLinks::ensure_row_capacity(uint64_t degree) {
  const uint64_t capacity = stride_ - 1;
  if (degree <= capacity) return;
  // With m_max0_ 200 and capacity 64, degree 65 gives 128 entries (stride 129); degree 129 then
  // gives 200, the cap, not 256.
  const uint64_t new_stride = 1 + std::min(m_max0_, std::max(degree, capacity * 2));
  const uint64_t nodes = node_count();
  std::vector<uint32_t> widened;
  // Sized by upper_'s capacity, not the node count, so room made by reserve_nodes survives the
  // widening.
  widened.reserve(std::max<uint64_t>(upper_.capacity(), nodes) * new_stride);
  widened.resize(nodes * new_stride, 0);
  for (uint64_t i = 0; i < nodes; ++i) {
    const uint32_t* row = layer0_.data() + i * stride_;
    std::memcpy(widened.data() + i * new_stride, row, (1 + row[0]) * sizeof(uint32_t));
  }
  layer0_ = std::move(widened);
  stride_ = new_stride;
}

}  // namespace lumora
