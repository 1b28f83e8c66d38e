// Choosing the links of a new node and keeping existing lists within their
// limits. Both run under the exclusive graph_lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "approx/graph_state.h"
#include "approx/graph_walk.h"
#include "approx/hnsw_params.h"

namespace lumora {

// The heuristic selection of at most `m` links from `sorted` (candidates
// ascending by distance to the new node, each slot once): a candidate is kept unless some
// already kept one is strictly closer to it than the new node is; when fewer
// than `m` are kept, the passed-over ones fill up, in order. Candidates after
// the point where `m` were kept are not examined.
void select_neighbors(const HnswParams& params, const GraphState& graph,
                      std::span<const Candidate> sorted, uint64_t m,
                      std::vector<Candidate>& chosen);

// Appends `slot` to the list of `owner` on `layer`. When the list then holds
// more than `limit` slots it is shrunk: ordered by distance from `owner`
// (stable, so equal distances keep their list order) and cut to `limit`.
void link_back(const HnswParams& params, GraphState& graph, uint32_t owner, int32_t layer,
               uint32_t slot, uint64_t limit);

}  // namespace lumora
