#include "approx/neighbor_selection.h"

#include <algorithm>
#include <optional>

namespace lumora {

namespace {

// The distance to `candidate` of some point of `kept` strictly closer to
// it than the new node is (at `distance`), if there is one. Whether there
// is does not depend on the order of `kept`, so the slot found closer moves
// to the front: candidates come in distance order, and the next one is most
// often passed over because of the same slot.
std::optional<float> covering_distance(const HnswParams& params, const Point& candidate,
                                       float distance, std::vector<Point>& kept) {
  for (size_t i = 0; i < kept.size(); ++i) {
    const float between = point_distance(params, candidate, kept[i]);
    if (distance_less(between, distance)) {
      std::rotate(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i),
                  kept.begin() + static_cast<ptrdiff_t>(i) + 1);
      return between;
    }
  }
  return std::nullopt;
}

bool relaxed_covered(float between, float distance) {
  return distance_less(kRelaxedCover * between, distance);
}

// Appends to `chosen`, in order, the passed-over candidates that no chosen
// one is relaxed-closer to than the new node, and leaves the others in
// `left`. `covers[i]` is the distance from passed_over[i] to the chosen
// slot that passed it over: a candidate that slot still covers needs no
// further distance.
void add_relaxed_picks(const HnswParams& params, const GraphState& graph,
                       std::span<const Candidate> passed_over, std::span<const float> covers,
                       uint64_t m, std::vector<Point>& checking, std::vector<Candidate>& chosen,
                       std::vector<Candidate>& left) {
  left.clear();
  for (size_t i = 0; i < passed_over.size() && chosen.size() < m; ++i) {
    const Candidate& candidate = passed_over[i];
    if (relaxed_covered(covers[i], candidate.distance)) {
      left.push_back(candidate);
      continue;
    }
    const Point point = slot_point(params, graph, candidate.slot);
    const bool covered = std::ranges::any_of(checking, [&](const Point& kept) {
      return relaxed_covered(point_distance(params, point, kept), candidate.distance);
    });
    if (covered) {
      left.push_back(candidate);
    } else {
      chosen.push_back(candidate);
      checking.push_back(point);
    }
  }
}

}  // namespace

void append_measured(const HnswParams& params, const GraphState& graph, const Point& from,
                     std::span<const uint32_t> others, std::vector<Candidate>& candidates) {
  thread_local std::vector<float> measured;
  measured.resize(others.size());
  PointDistances(params, graph, from).measure(others, measured.data());
  for (size_t i = 0; i < others.size(); ++i) candidates.push_back({measured[i], others[i]});
}

void sort_without_repeats(std::vector<Candidate>& candidates) {
  sort_by_distance_then_slot(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) {
                                 return a.slot == b.slot;
                               }),
                   candidates.end());
}

void select_neighbors(const HnswParams& params, const GraphState& graph,
                      std::span<const Candidate> sorted, uint64_t m, TopUp top_up,
                      std::vector<Candidate>& chosen) {
  thread_local std::vector<Candidate> passed_over;
  thread_local std::vector<float> covers;    // from each passed-over one to the slot covering it
  thread_local std::vector<Point> checking;  // the chosen slots, in the order to test them
  chosen.clear();
  passed_over.clear();
  covers.clear();
  checking.clear();
  for (const Candidate& candidate : sorted) {
    if (chosen.size() >= m) break;
    const Point point = slot_point(params, graph, candidate.slot);
    if (const std::optional<float> cover =
            covering_distance(params, point, candidate.distance, checking)) {
      passed_over.push_back(candidate);
      covers.push_back(*cover);
    } else {
      chosen.push_back(candidate);
      checking.push_back(point);
    }
  }
  if (top_up == TopUp::kNone) return;
  std::span<const Candidate> rest = passed_over;
  thread_local std::vector<Candidate> left;
  if (top_up == TopUp::kRelaxedThenPassedOver && params.metric != Metric::kDot) {
    add_relaxed_picks(params, graph, passed_over, covers, m, checking, chosen, left);
    rest = left;
  }
  // `sorted` holds each slot once, so no passed-over candidate can already be
  // among the chosen ones.
  for (const Candidate& candidate : rest) {
    if (chosen.size() >= m) break;
    chosen.push_back(candidate);
  }
}

void shrink_list(const HnswParams& params, const GraphState& graph, uint32_t owner,
                 std::span<const uint32_t> candidates, uint64_t limit, ShrinkRule rule,
                 std::vector<uint32_t>& kept) {
  thread_local std::vector<Candidate> scored;
  thread_local std::vector<Candidate> chosen;
  thread_local std::vector<float> measured;
  measured.resize(candidates.size());
  PointDistances(params, graph, slot_point(params, graph, owner)).measure(candidates, measured.data());
  scored.clear();
  for (size_t i = 0; i < candidates.size(); ++i) scored.push_back({measured[i], candidates[i]});
  kept.clear();
  if (rule == ShrinkRule::kClosest) {
    sort_by_distance(scored);
    for (uint64_t i = 0; i < limit && i < scored.size(); ++i) kept.push_back(scored[i].slot);
    return;
  }
  sort_by_distance_then_slot(scored);
  const TopUp top_up = rule == ShrinkRule::kDiverse ? TopUp::kPassedOver : TopUp::kNone;
  select_neighbors(params, graph, scored, limit, top_up, chosen);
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
