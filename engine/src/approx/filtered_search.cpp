#include "approx/filtered_search.h"

#include <algorithm>

namespace lumora {

namespace {

// Measured with bench/bench_filter.py on vectors of dimension 128
// (overlapping blobs, m = 16, ef_construction = 200, one thread), the factor
// at which the walk and the scan answer equally fast: 20,000 vectors, ef 50:
// near 30% allowed (36 by this rule), ef 160: near 60% (45); 50,000 vectors,
// ef 50: near 20% (40), ef 160: 35-50% (40-100). Both sides grow with the
// dimension alike. The scan is exact; the walk's recall at the shares where
// it is chosen was that of an unfiltered search or better.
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
  PickedRows picked{{}, {}, dim, {}};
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
