#include "approx/neighbor_selection.h"

namespace lumora {

void select_neighbors(const HnswParams& params, const GraphState& graph,
                      std::span<const Candidate> sorted, uint64_t m,
                      std::vector<Candidate>& chosen) {
  thread_local std::vector<Candidate> passed_over;
  chosen.clear();
  passed_over.clear();
  for (const Candidate& candidate : sorted) {
    if (chosen.size() >= m) break;
    const Point point = slot_point(params, graph, candidate.slot);
    bool dominated = false;
    for (const Candidate& kept : chosen) {
      const float d = distance_to(params, graph, point, kept.slot);
      if (distance_less(d, candidate.distance)) {
        dominated = true;
        break;
      }
    }
    (dominated ? passed_over : chosen).push_back(candidate);
  }
  // `sorted` holds each slot once, so no passed-over candidate can already be
  // among the chosen ones.
  for (const Candidate& candidate : passed_over) {
    if (chosen.size() >= m) break;
    chosen.push_back(candidate);
  }
}

void link_back(const HnswParams& params, GraphState& graph, uint32_t owner, int32_t layer,
               uint32_t slot, uint64_t limit) {
  const std::span<const uint32_t> list = graph.neighbors.get(owner, layer);
  if (list.size() < limit) {
    graph.neighbors.push_back(owner, layer, slot);
    return;
  }
  thread_local std::vector<Candidate> scored;
  thread_local std::vector<uint32_t> kept;
  const Point origin = slot_point(params, graph, owner);
  scored.clear();
  for (uint32_t neighbor : list) {
    scored.push_back({distance_to(params, graph, origin, neighbor), neighbor});
  }
  scored.push_back({distance_to(params, graph, origin, slot), slot});
  sort_by_distance(scored);
  kept.clear();
  for (uint64_t i = 0; i < limit; ++i) kept.push_back(scored[i].slot);
  graph.neighbors.assign(owner, layer, kept);
}

}  // namespace lumora
