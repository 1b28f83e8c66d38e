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

void shrink_list(const HnswParams& params, const GraphState& graph, uint32_t owner,
                 std::span<const uint32_t> candidates, uint64_t limit, ShrinkRule rule,
                 std::vector<uint32_t>& kept) {
  thread_local std::vector<Candidate> scored;
  thread_local std::vector<Candidate> chosen;
  const Point origin = slot_point(params, graph, owner);
  scored.clear();
  for (uint32_t slot : candidates) {
    scored.push_back({distance_to(params, graph, origin, slot), slot});
  }
  kept.clear();
  if (rule == ShrinkRule::kClosest) {
    sort_by_distance(scored);
    for (uint64_t i = 0; i < limit && i < scored.size(); ++i) kept.push_back(scored[i].slot);
    return;
  }
  sort_by_distance_then_slot(scored);
  select_neighbors(params, graph, scored, limit, chosen);
  for (const Candidate& candidate : chosen) kept.push_back(candidate.slot);
}

void link_back(const HnswParams& params, GraphState& graph, uint32_t owner, int32_t layer,
               uint32_t slot, uint64_t limit) {
  const std::span<const uint32_t> list = graph.neighbors.get(owner, layer);
  if (list.size() < limit) {
    graph.neighbors.push_back(owner, layer, slot);
    return;
  }
  thread_local std::vector<uint32_t> candidates;
  thread_local std::vector<uint32_t> kept;
  candidates.assign(list.begin(), list.end());
  candidates.push_back(slot);
  shrink_list(params, graph, owner, candidates, limit, ShrinkRule::kClosest, kept);
  graph.neighbors.assign(owner, layer, kept);
}

}  // namespace lumora
