// The two walks that insertion and search share: the greedy descent through
// the upper layers and the beam search inside one layer.
//
// Every distance comparison uses the distance order of ranking.h. Both walks
// only read the graph; the caller holds graph_lock (shared or exclusive).
#pragma once

#include <cstdint>
#include <vector>

#include "approx/distances.h"
#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "approx/visited_marks.h"
#include "ranking.h"

namespace lumora {

// A slot found by a walk, with its distance to the query.
struct Candidate {
  float distance;
  uint32_t slot;
};

// Walks from `start` through layers `top` down to `bottom` (both included),
// moving to a neighbour only when it is strictly closer to `query`, and
// returns the closest slot found. Deleted slots are walked like live ones.
uint32_t greedy_descent(const HnswParams& params, const GraphState& graph, const Point& query,
                        uint32_t start, int32_t top, int32_t bottom);

// The beam search of width `ef` (>= 1) on `layer` from `entry`. Leaves in
// `results` the heap storage of the at most `ef` closest slots found, as
// pushing each closer slot and then popping the farthest leaves it (the
// order search_layer's ties keep); with `exclude_deleted` deleted slots are
// walked through but never kept. Uses the calling thread's visited marks.
void walk_layer(const HnswParams& params, const GraphState& graph, const Point& query,
                uint32_t entry, uint64_t ef, int32_t layer, bool exclude_deleted,
                std::vector<Candidate>& results);

// The same walk, where a slot s is walked through but never kept when
// excluded[s] != 0 (`excluded` has graph.count entries; null keeps every
// slot), leaving the same slots as walk_layer in no particular order.
void walk_layer_excluding(const HnswParams& params, const GraphState& graph, const Point& query,
                          uint32_t entry, uint64_t ef, int32_t layer, const uint8_t* excluded,
                          std::vector<Candidate>& results);

// walk_layer keeping every slot, then the results sorted by (distance,
// slot), the order sort_by_distance_then_slot gives.
void walk_layer_sorted(const HnswParams& params, const GraphState& graph, const Point& query,
                       uint32_t entry, uint64_t ef, int32_t layer,
                       std::vector<Candidate>& results);

// walk_layer, then the results sorted by distance; equal distances keep
// their order in the heap storage.
void search_layer(const HnswParams& params, const GraphState& graph, const Point& query,
                  uint32_t entry, uint64_t ef, int32_t layer, bool exclude_deleted,
                  std::vector<Candidate>& results);

// Stable sort by distance alone.
void sort_by_distance(std::vector<Candidate>& candidates);

// Sort by distance, then slot: a total order, so equal distances cannot make
// the outcome depend on where a candidate came from.
void sort_by_distance_then_slot(std::vector<Candidate>& candidates);

}  // namespace lumora
