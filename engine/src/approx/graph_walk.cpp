#include "approx/graph_walk.h"

#include <algorithm>

#include "approx/visited_marks.h"

namespace lumora {

namespace {

// std heap comparators: the top of `frontier` is the closest candidate, the
// top of `results` the farthest result. Ties go to the smaller slot first
// and the larger slot last respectively, so both heaps are deterministic.
inline bool frontier_less(const Candidate& a, const Candidate& b) { return candidate_less(b, a); }

void prefetch_vector(const float* vector) { __builtin_prefetch(vector); }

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
  // Reused across calls on this thread; the visited walk below guarantees
  // that no other walk of this thread is using them.
  thread_local std::vector<Candidate> frontier;
  thread_local std::vector<uint32_t> fresh;
  VisitedWalk visited(graph.count);
  frontier.clear();
  results.clear();

  const DistanceFn distance = params.distance_fn;
  const uint64_t dim = params.dim;
  const Candidate first{distance(query, graph.vector(entry), dim), entry};
  frontier.push_back(first);
  if (!(exclude_deleted && graph.deleted[entry])) results.push_back(first);
  visited.test_and_mark(entry);

  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), frontier_less);
    const Candidate current = frontier.back();
    frontier.pop_back();
    if (!results.empty() && results.size() >= ef &&
        distance_less(results.front().distance, current.distance)) {
      break;
    }
    if (!graph.neighbors.has_layer(current.slot, layer)) continue;

    // Marking first and measuring after keeps the list order (marks do not
    // depend on distances) and lets the vectors load while we measure.
    fresh.clear();
    for (uint32_t neighbor : graph.neighbors.get(current.slot, layer)) {
      if (visited.test_and_mark(neighbor)) continue;
      fresh.push_back(neighbor);
      prefetch_vector(graph.vector(neighbor));
    }
    for (uint32_t neighbor : fresh) {
      const float d = distance(query, graph.vector(neighbor), dim);
      if (!results.empty() && results.size() >= ef &&
          !distance_less(d, results.front().distance)) {
        continue;
      }
      frontier.push_back({d, neighbor});
      std::push_heap(frontier.begin(), frontier.end(), frontier_less);
      if (exclude_deleted && graph.deleted[neighbor]) continue;
      results.push_back({d, neighbor});
      std::push_heap(results.begin(), results.end(), candidate_less);
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), candidate_less);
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

