#include "approx/graph_walk.h"

#include <algorithm>

#include "approx/visited_marks.h"

namespace lumora {

namespace {

// Requests one cache line ahead of use: a visited stamp or a link row
// (PointDistances::prefetch asks for vectors).
inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

// Neighbours measured per block-kernel pass in the greedy descent.
constexpr size_t kDescentPart = 64;

inline uint64_t order_of(float distance, uint32_t slot) {
  return uint64_t{distance_key(distance)} << 32 | slot;
}

inline uint32_t slot_of(uint64_t order) { return static_cast<uint32_t>(order); }
inline uint32_t key_of(uint64_t order) { return static_cast<uint32_t>(order >> 32); }

// std heap orders over (distance, slot): the top of the frontier is the
// closest candidate, ties to the smaller slot; the top of the nearest set is
// the farthest one, ties to the larger slot.
struct FrontierOrder {
  bool operator()(uint64_t a, uint64_t b) const { return a > b; }
};
struct NearestOrder {
  bool operator()(const OrderedCandidate& a, const OrderedCandidate& b) const {
    return a.order < b.order;
  }
};

// How the walk keeps its nearest set once it holds ef slots. Both keep the
// same slots; they differ in where the slots sit in the heap's array.
enum class NearestHeap {
  // A closer slot is pushed and then the farthest popped. Insertion's links
  // depend on this layout: search_layer sorts by distance alone, and its
  // ties keep their places in the array.
  kPushThenPop,
  // A closer slot takes the farthest one's place and sinks to its level: one
  // pass down the heap instead of a push and a pop. For callers that rank
  // the set by a total order afterwards, which no layout can change.
  kReplaceFarthest,
};

// The root of `heap` (the farthest by NearestOrder) replaced by `item`,
// which is closer than it, and moved down until the heap order holds.
void replace_farthest(std::vector<OrderedCandidate>& heap, OrderedCandidate item) {
  const size_t size = heap.size();
  size_t hole = 0;
  for (size_t child = 1; child < size; child = 2 * hole + 1) {
    if (child + 1 < size && heap[child].order < heap[child + 1].order) ++child;
    if (heap[child].order < item.order) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = item;
}

}  // namespace

uint32_t greedy_descent(const HnswParams& params, const GraphState& graph, const Point& query,
                        uint32_t start, int32_t top, int32_t bottom) {
  const PointDistances distance(params, graph, query);
  uint32_t current = start;
  float best = distance(current);
  for (int32_t layer = top; layer >= bottom; --layer) {
    bool moved = true;
    while (moved) {
      moved = false;
      if (!graph.neighbors.has_layer(current, layer)) break;
      uint32_t next = current;
      const std::span<const uint32_t> list = graph.neighbors.get(current, layer);
      for (uint32_t neighbor : list) distance.prefetch(neighbor);
      // Measured a part at a time, so the buffer lives on the stack.
      for (size_t start = 0; start < list.size(); start += kDescentPart) {
        const std::span<const uint32_t> part =
            list.subspan(start, std::min(kDescentPart, list.size() - start));
        float distances[kDescentPart];
        distance.measure(part, distances);
        for (size_t i = 0; i < part.size(); ++i) {
          if (distance_less(distances[i], best)) {
            best = distances[i];
            next = part[i];
            moved = true;
          }
        }
      }
      current = next;
    }
  }
  return current;
}

namespace {

// The beam search of every walk inside a layer; `take(nearest)` gets the heap
// storage of the kept set before the walk's scratch is released.
template <NearestHeap kHeap, typename Take>
void beam_search(const HnswParams& params, const GraphState& graph, const Point& query,
                 uint32_t entry, uint64_t ef, int32_t layer, const uint8_t* excluded, Take take) {
  VisitedWalk visited(graph.count);
  std::vector<uint64_t>& frontier = visited.frontier();
  std::vector<OrderedCandidate>& nearest = visited.nearest();
  std::vector<uint32_t>& fresh = visited.fresh();
  std::vector<float>& measured = visited.fresh_distances();
  // Once `ef` (>= 1) are kept, the farthest kept distance bounds the walk.
  auto full = [&] { return nearest.size() >= ef; };
  auto farthest = [&] { return key_of(nearest.front().order); };

  const PointDistances distance(params, graph, query);
  const float d0 = distance(entry);
  frontier.push_back(order_of(d0, entry));
  if (excluded == nullptr || !excluded[entry]) nearest.push_back({order_of(d0, entry), d0});
  visited.test_and_mark(entry);

  while (!frontier.empty()) {
    std::pop_heap(frontier.begin(), frontier.end(), FrontierOrder());
    const uint64_t current = frontier.back();
    frontier.pop_back();
    if (full() && key_of(current) > farthest()) break;
    const uint32_t slot = slot_of(current);
    // Every slot has a layer-0 list; only upper layers need the check.
    if (layer > 0 && !graph.neighbors.has_layer(slot, layer)) continue;
    const std::span<const uint32_t> list = graph.neighbors.get(slot, layer);
    for (uint32_t neighbor : list) prefetch(visited.stamp_address(neighbor));
    if (!frontier.empty()) prefetch(graph.neighbors.row_address(slot_of(frontier.front())));

    // Marking first and measuring after keeps the list order (marks do not
    // depend on distances) and lets the vectors load while we measure.
    // The scratch only grows, so no step clears what it will overwrite.
    if (fresh.size() < list.size()) fresh.resize(list.size());
    if (measured.size() < list.size()) measured.resize(list.size());
    size_t unvisited = 0;
    for (uint32_t neighbor : list) {
      if (visited.test_and_mark(neighbor)) continue;
      fresh[unvisited++] = neighbor;
      distance.prefetch(neighbor);
    }
    distance.measure(std::span<const uint32_t>(fresh.data(), unvisited), measured.data());
    for (size_t i = 0; i < unvisited; ++i) {
      const uint32_t neighbor = fresh[i];
      const float d = measured[i];
      const uint64_t order = order_of(d, neighbor);
      if (full() && key_of(order) >= farthest()) continue;  // not strictly closer
      frontier.push_back(order);
      std::push_heap(frontier.begin(), frontier.end(), FrontierOrder());
      if (excluded != nullptr && excluded[neighbor]) continue;
      if (kHeap == NearestHeap::kReplaceFarthest && full()) {
        replace_farthest(nearest, {order, d});
        continue;
      }
      nearest.push_back({order, d});
      std::push_heap(nearest.begin(), nearest.end(), NearestOrder());
      if (nearest.size() > ef) {
        std::pop_heap(nearest.begin(), nearest.end(), NearestOrder());
        nearest.pop_back();
      }
    }
  }
  take(nearest);
}

void take_candidates(const std::vector<OrderedCandidate>& nearest,
                     std::vector<Candidate>& results) {
  results.clear();
  for (const OrderedCandidate& kept : nearest) {
    results.push_back({kept.distance, slot_of(kept.order)});
  }
}

}  // namespace

void walk_layer(const HnswParams& params, const GraphState& graph, const Point& query,
                uint32_t entry, uint64_t ef, int32_t layer, bool exclude_deleted,
                std::vector<Candidate>& results) {
  beam_search<NearestHeap::kPushThenPop>(params, graph, query, entry, ef, layer,
                                         exclude_deleted ? graph.deleted.data() : nullptr,
                                         [&](const std::vector<OrderedCandidate>& nearest) {
                                           take_candidates(nearest, results);
                                         });
}

void walk_layer_excluding(const HnswParams& params, const GraphState& graph, const Point& query,
                          uint32_t entry, uint64_t ef, int32_t layer, const uint8_t* excluded,
                          std::vector<Candidate>& results) {
  beam_search<NearestHeap::kReplaceFarthest>(params, graph, query, entry, ef, layer, excluded,
                                             [&](const std::vector<OrderedCandidate>& nearest) {
                                               take_candidates(nearest, results);
                                             });
}

void walk_layer_sorted(const HnswParams& params, const GraphState& graph, const Point& query,
                       uint32_t entry, uint64_t ef, int32_t layer,
                       std::vector<Candidate>& results) {
  beam_search<NearestHeap::kReplaceFarthest>(
      params, graph, query, entry, ef, layer, nullptr,
      [&](std::vector<OrderedCandidate>& nearest) {
        // The orders are distinct (distance, slot) keys: a plain sort gives
        // the one ascending arrangement, faster than unwinding the heap.
        std::sort(nearest.begin(), nearest.end(), NearestOrder());
        take_candidates(nearest, results);
      });
}


void search_layer(const HnswParams& params, const GraphState& graph, const Point& query,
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

void sort_by_distance_then_slot(std::vector<Candidate>& candidates) {
  // Sorted by one integer per candidate, its order key computed once.
  thread_local std::vector<OrderedCandidate> keyed;
  keyed.clear();
  for (const Candidate& c : candidates) keyed.push_back({order_of(c.distance, c.slot), c.distance});
  std::sort(keyed.begin(), keyed.end(),
            [](const OrderedCandidate& a, const OrderedCandidate& b) { return a.order < b.order; });
  for (size_t i = 0; i < keyed.size(); ++i) {
    candidates[i] = {keyed[i].distance, slot_of(keyed[i].order)};
  }
}

}  // namespace lumora

