#include "approx/filtered_search.h"

#include <algorithm>

namespace lumora {

namespace {

// Measured with bench/bench_filter.py on 20,000 vectors of dimension 128
// (overlapping blobs, m = 16, ef_construction = 200, one thread): the walk
// and the scan answer equally fast near 30% allowed at ef 50 (36 by this
// rule) and near 60% at ef 160 (about 45). Both sides of the rule grow with
// the dimension alike, so it holds across dimensions; the scan is exact, the
// walk's recall at these shares is that of an unfiltered search or better.
constexpr double kExactScanFactor = 40.0;

}  // namespace

std::vector<uint32_t> allowed_slots(const GraphState& graph, std::span<const uint64_t> allowed) {
  std::vector<uint32_t> slots;
  slots.reserve(std::min<uint64_t>(allowed.size(), graph.live_count));
  for (const uint64_t id : allowed) {
    if (const uint64_t* slot = graph.id_map.find(id)) slots.push_back(static_cast<uint32_t>(*slot));
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

bool prefers_exact_scan(uint64_t allowed, uint64_t live, uint64_t ef) {
  const double count = static_cast<double>(allowed);
  return count * count < kExactScanFactor * static_cast<double>(ef) * static_cast<double>(live);
}

PickedRows picked_slots(const GraphState& graph, std::span<const uint32_t> slots, size_t dim) {
  PickedRows picked{{}, {}, dim};
  picked.values.reserve(slots.size());
  picked.ids.reserve(slots.size());
  for (const uint32_t slot : slots) {
    picked.values.push_back(graph.vector(slot));
    picked.ids.push_back(graph.ext_ids[slot]);
  }
  return picked;
}

std::vector<uint8_t> excluded_but(const GraphState& graph, std::span<const uint32_t> slots) {
  std::vector<uint8_t> excluded(graph.count, 1);
  for (const uint32_t slot : slots) excluded[slot] = 0;
  return excluded;
}

}  // namespace lumora
