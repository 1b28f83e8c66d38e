#include "approx/graph_insert.h"

#include <algorithm>
#include <vector>

#include "approx/graph_walk.h"
#include "approx/neighbor_selection.h"
#include "internal_fault.h"

namespace lumora {

namespace {

// Links the new `slot` into `layer`, starting the walk at `entry`; returns
// the closest slot found there, where the next layer's walk starts.
uint32_t link_layer(const HnswParams& params, GraphState& graph, const Point& vector,
                    uint32_t slot, uint32_t entry, int32_t layer) {
  thread_local std::vector<Candidate> found;
  thread_local std::vector<Candidate> chosen;
  thread_local std::vector<uint32_t> links;
  search_layer(params, graph, vector, entry, params.ef_construction, layer, false, found);
  if (found.size() <= params.m) {
    chosen = found;
  } else {
    select_neighbors(params, graph, found, params.m, TopUp::kPassedOver, chosen);
  }
  links.clear();
  for (const Candidate& candidate : chosen) links.push_back(candidate.slot);
  graph.neighbors.assign(slot, layer, links);
  const uint64_t limit = params.limit(layer);
  for (uint32_t neighbor : links) {
    if (graph.neighbors.has_layer(neighbor, layer)) {
      link_back(params, graph, neighbor, layer, slot, limit);
    }
  }
  return found.front().slot;
}

// Draws the new slot's level, has `append(level)` give it its slot, and
// links it in.
template <typename Append>
void insert_slot(const HnswParams& params, GraphState& graph, Append append) {
  // The draw is committed only together with the slot, so a failed
  // allocation leaves the generator where it was.
  LevelGenerator rng = graph.rng;
  const int32_t level = rng.random_level(params.mult);
  const uint32_t slot = append(level);
  graph.rng = rng;
  if (slot == 0) {
    graph.entry_point = slot;
    graph.max_level = level;
    return;
  }

  check_invariant(graph.entry_point.has_value(), "missing entry point in a non-empty graph");
  const uint32_t entry = *graph.entry_point;
  const int32_t top = graph.max_level;
  // Raising the entry point now rather than after linking changes nothing
  // below (the walks start from `entry` and `top`), and keeps max_level equal
  // to the highest level even if linking runs out of memory.
  if (level > top) {
    graph.entry_point = slot;
    graph.max_level = level;
  }
  // The stored copy has the caller's bits and its norm is already kept.
  const Point point = slot_point(params, graph, slot);
  uint32_t start = entry;
  if (top > level) start = greedy_descent(params, graph, point, start, top, level + 1);
  for (int32_t layer = std::min(level, top); layer >= 0; --layer) {
    start = link_layer(params, graph, point, slot, start, layer);
  }
}

}  // namespace

void insert_vector(const HnswParams& params, GraphState& graph, uint64_t id,
                   const float* vector) {
  insert_slot(params, graph, [&](int32_t level) { return graph.append_slot(id, vector, level); });
}

void insert_stored_vector(const HnswParams& params, GraphState& graph, uint64_t id) {
  insert_slot(params, graph, [&](int32_t level) { return graph.append_stored_slot(id, level); });
}

}  // namespace lumora
