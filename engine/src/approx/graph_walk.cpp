#include "approx/graph_walk.h"

#include <algorithm>

#include "approx/visited_marks.h"

namespace lumora {

namespace {

// std heap orders: the top of the frontier is the closest candidate, the top
// of the results the farthest one. Ties go to the smaller slot first and the
// larger slot last respectively, so both heaps are deterministic.
struct ResultOrder {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(a, b); }
};
struct FrontierOrder {
  bool operator()(const Candidate& a, const Candidate& b) const { return candidate_less(b, a); }
};

// Loads the start of a vector; the kernel's sequential reads pull in the rest.
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

}  // namespace

uint32_t greedy_descent(const HnswParams& params, const GraphState& graph, const float* query,
                        uint32_t start, int32_t top, int32_t bottom) {
  uint32_t current = start;
  float best = params.distance_fn(query, graph.vector(current), params.dim);
  for (int32_t layer = top; layer >= bottom; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      if (!graph.neighbors.has_layer(current, layer)) break;
      uint32_t next = current;
      for (uint32_t neighbor : graph.neighbors.get(current, layer)) {
        const float d = params.distance_fn(query, graph.vector(neighbor), params.dim);
        if (distance_less(d, best)) {
          best = d;
          next = neighbor;
          moved = true;
        }
      }
      current = next;
    }
  }
  return current;
}

void walk_layer(const HnswParams& params, const GraphState& graph, const float* query,
                uint32_t entry, uint64_t ef, int32_t layer, bool exclude_deleted,
                std::vector<Candidate>& results) {
  VisitedWalk visited(graph.count);
  std::vector<Candidate>& frontier = visited.frontier();
  std::vector<uint32_t>& fresh = visited.fresh();
  results.clear();

  const DistanceFn distance = params.distance_fn;
  const uint64_t dim = params.dim;
  const Candidate first{distance(query, graph.vector(entry), dim), entry};
  frontier.push_back(first);
  if (!(exclude_deleted && graph.deleted[entry])) results.push_back(first);
  visited.test_and_mark(entry);

  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), FrontierOrder());
    const Candidate current = frontier.back();
    frontier.pop_back();
    if (!results.empty() && results.size() >= ef &&
        distance_less(results.front().distance, current.distance)) {
      break;
    }
    // Every slot has a layer-0 list; only upper layers need the check.
    if (layer > 0 && !graph.neighbors.has_layer(current.slot, layer)) continue;
    const std::span<const uint32_t> list = graph.neighbors.get(current.slot, layer);
    for (uint32_t neighbor : list) prefetch(visited.stamp_address(neighbor));
    if (!frontier.empty()) prefetch(graph.neighbors.row_address(frontier.front().slot));

    // Marking first and measuring after keeps the list order (marks do not
    // depend on distances) and lets the vectors load while we measure.
    fresh.clear();
    for (uint32_t neighbor : list) {
      if (visited.test_and_mark(neighbor)) continue;
      fresh.push_back(neighbor);
      prefetch(graph.vector(neighbor));
    }
    for (uint32_t neighbor : fresh) {
      const float d = distance(query, graph.vector(neighbor), dim);
      if (!results.empty() && results.size() >= ef &&
          !distance_less(d, results.front().distance)) {
        continue;
      }
      frontier.push_back({d, neighbor});
      std::push_heap(frontier.begin(), frontier.end(), FrontierOrder());
      if (exclude_deleted && graph.deleted[neighbor]) continue;
      results.push_back({d, neighbor});
      std::push_heap(results.begin(), results.end(), ResultOrder());
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), ResultOrder());
        results.pop_back();
      }
    }
  }
}

void search_layer(const HnswParams& params, const GraphState& graph, const float* query,
                  uint32_t entry, uint64_t ef, int32_t layer, bool exclude_deleted,
                  std::vector<Candidate>& results) {
  walk_layer(params, graph, query, entry, ef, layer, exclude_deleted, results);
  sort_by_distance(results);
}

void sort_by_distance(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return distance_less(a.distance, b.distance);
  });
}

}  // namespace lumora

