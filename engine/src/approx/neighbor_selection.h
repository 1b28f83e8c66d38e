// Choosing the links of a new node and keeping existing lists within their
// limits. Both run under graph_lock: reads shared, changes exclusive.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "approx/graph_state.h"
#include "approx/graph_walk.h"
#include "approx/hnsw_params.h"

namespace lumora {

// What select_neighbors does with the places the diversity rule leaves.
enum class TopUp {
  // Fills them with the passed-over candidates, in order, so that a list is
  // as long as the candidates allow.
  kPassedOver,
  // Leaves them empty: the list holds only the links the rule keeps.
  kNone,
  // Fills them first with the passed-over candidates that the rule would
  // keep were every distance between two candidates kRelaxedCover times as
  // long (each taken in distance order, and counted as kept for the next),
  // then with the other passed-over ones in order. Those first picks lead
  // in directions the kept links only roughly cover, which the closest
  // leftovers, crowded round the kept links, do not. For L2 and COSINE,
  // whose distances grow with the square of a length and are never
  // negative; a DOT list is topped up as kPassedOver does it.
  kRelaxedThenPassedOver,
};

// How much farther from each other than from the new node two links may be
// and both still be first picks of TopUp::kRelaxedThenPassedOver: on the
// distance scale, so 1.5 is about 1.22 in length.
inline constexpr float kRelaxedCover = 1.5f;

// Appends every slot of `others` to `candidates` with its distance from
// `from`, measured a kernel group at a time.
void append_measured(const HnswParams& params, const GraphState& graph, const Point& from,
                     std::span<const uint32_t> others, std::vector<Candidate>& candidates);

// sort_by_distance_then_slot, then each slot once. One slot always measures
// the same distance, so its copies end up side by side.
void sort_without_repeats(std::vector<Candidate>& candidates);

// The heuristic selection of at most `m` links from `sorted` (candidates
// ascending by distance to the new node, each slot once): a candidate is kept unless some
// already kept one is strictly closer to it than the new node is; when fewer
// than `m` are kept, `top_up` says what fills the rest. Candidates after
// the point where `m` were kept are not examined.
void select_neighbors(const HnswParams& params, const GraphState& graph,
                      std::span<const Candidate> sorted, uint64_t m, TopUp top_up,
                      std::vector<Candidate>& chosen);

// How a list that has outgrown its limit is cut back.
enum class ShrinkRule {
  // The `limit` closest to the owner; equal distances keep their order in
  // the candidates. Insertion's rule, part of the topology a seed fixes.
  kClosest,
  // select_neighbors over the candidates ordered by (distance, slot), a
  // total order, so the outcome never depends on how the candidates were
  // gathered, topped up with the passed-over ones (TopUp::kPassedOver).
  // The rule of relink and of the bulk build's layer 0.
  kDiverse,
  // kDiverse without the top-up: the list may end up shorter than `limit`.
  // The bulk build's rule above layer 0.
  kDiverseOnly,
};

// The at most `limit` slots of `candidates` (distinct slots other than
// `owner`) that `rule` keeps in the list of `owner`, in the list order the
// rule gives them. Only reads the graph.
void shrink_list(const HnswParams& params, const GraphState& graph, uint32_t owner,
                 std::span<const uint32_t> candidates, uint64_t limit, ShrinkRule rule,
                 std::vector<uint32_t>& kept);

// Appends `slot` to the list of `owner` on `layer`. When the list then holds
// more than `limit` slots it is shrunk by the closest-first rule.
void link_back(const HnswParams& params, GraphState& graph, uint32_t owner, int32_t layer,
               uint32_t slot, uint64_t limit);

}  // namespace lumora
