#include "approx/bulk_insert.h"

#include <algorithm>
#include <vector>

#include "approx/graph_walk.h"
#include "approx/level_generator.h"
#include "approx/neighbor_selection.h"
#include "approx/relink.h"
#include "saturating.h"
#include "thread_pool.h"

namespace lumora {

namespace {

// A vector's walks cost about ef_construction * (dim + 64): distances in
// proportion to the dimension plus a fixed cost per visit. This much of that
// work bounds a batch, so that the caller hears of progress, and can stop
// the build, several times a second even on one core shared with other work.
constexpr uint64_t kBatchWork = uint64_t{10} << 20;
// Batches below this size would spend more on starting threads than on work.
constexpr uint64_t kMinBatchCap = 16;

uint64_t batch_cap(const HnswParams& params) {
  const uint64_t per_vector =
      saturating_mul(saturating_add(params.dim, 64), params.ef_construction);
  return std::max(kMinBatchCap, kBatchWork / per_vector);
}

// How many of the next `remaining` input vectors form the next batch; the
// levels are peeked from a copy of the generator.
uint64_t batch_length(const HnswParams& params, const GraphState& graph, uint64_t remaining,
                      uint64_t cap) {
  LevelGenerator rng = graph.rng;
  if (rng.random_level(params.mult) > graph.max_level) return 1;
  const uint64_t wanted = std::min({remaining, cap, std::max<uint64_t>(graph.count / 2, 1)});
  uint64_t length = 1;
  while (length < wanted && rng.random_level(params.mult) <= graph.max_level) ++length;
  return length;
}

// Lists above layer 0 hold only the links the diversity rule keeps. Topped
// up with the closest passed-over candidates, they would fill from the
// owner's own dense neighbourhood and crowd out the long links that carry a
// descent from one cluster to another; a descent that then ends in the
// wrong cluster leaves a search there whatever its beam. Layer 0, where
// every walk ends, is topped up.
TopUp top_up_on(int32_t layer) { return layer == 0 ? TopUp::kPassedOver : TopUp::kNone; }
ShrinkRule shrink_rule_on(int32_t layer) {
  return layer == 0 ? ShrinkRule::kDiverse : ShrinkRule::kDiverseOnly;
}

// A layer-0 list that outgrows its limit is cut back to three quarters of
// it. A cut measures the whole list and runs the diversity rule over it,
// far more work than appending a link; a list cut right back to its limit
// would be cut again by every later link into it, while the room left here
// takes the next ones in without a cut. Searches find the lists no worse
// for the links given up. Lists above layer 0 are not topped up, so a cut
// leaves them room already.
uint64_t cut_back_to(const HnswParams& params, int32_t layer) {
  const uint64_t limit = params.limit(layer);
  return layer == 0 ? limit - limit / 4 : limit;
}

// The lists a batch chooses for its new slots: list(i, layer) belongs to
// the batch's i-th slot. Each holds at most m slots, and only slots from
// before the batch (`first` of them), so a huge M costs no more than the
// graph holds.
class BatchLists {
 public:
  BatchLists(const HnswParams& params, const GraphState& graph, uint32_t first, uint64_t length)
      : first_slot_(first), width_(std::min<uint64_t>(params.m, first)), offsets_(length + 1, 0) {
    for (uint64_t i = 0; i < length; ++i) {
      offsets_[i + 1] = offsets_[i] + graph.levels[first + i] + 1;
    }
    lengths_.assign(offsets_.back(), 0);
    slots_.resize(offsets_.back() * width_);
  }

  uint32_t slot(uint64_t i) const { return first_slot_ + static_cast<uint32_t>(i); }

  std::span<const uint32_t> get(uint64_t i, int32_t layer) const {
    const uint64_t list = offsets_[i] + static_cast<uint64_t>(layer);
    return {slots_.data() + list * width_, lengths_[list]};
  }
  void set(uint64_t i, int32_t layer, const std::vector<Candidate>& chosen) {
    const uint64_t list = offsets_[i] + static_cast<uint64_t>(layer);
    lengths_[list] = static_cast<uint32_t>(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) slots_[list * width_ + k] = chosen[k].slot;
  }

 private:
  uint32_t first_slot_;
  uint64_t width_;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> slots_;
};

// Step 1 for the batch's i-th slot, over the graph as it stood before the
// batch (entry point `entry`, top layer `top`): no list of it leads to a
// slot of the batch yet, so no walk can find one.
void choose_lists(const HnswParams& params, const GraphState& graph, uint32_t entry, int32_t top,
                  uint64_t i, BatchLists& out) {
  thread_local std::vector<Candidate> found;
  thread_local std::vector<Candidate> chosen;
  const uint32_t slot = out.slot(i);
  const Point vector = slot_point(params, graph, slot);
  const int32_t level = graph.levels[slot];
  uint32_t start = entry;
  if (top > level) start = greedy_descent(params, graph, vector, start, top, level + 1);
  for (int32_t layer = std::min(level, top); layer >= 0; --layer) {
    walk_layer_sorted(params, graph, vector, start, params.ef_construction, layer, found);
    start = found.front().slot;
    select_neighbors(params, graph, found, params.m, top_up_on(layer), chosen);
    out.set(i, layer, chosen);
  }
}

// A link a new slot asks for back, the batch's i-th slot into the list of
// `target` on `layer`, as one integer whose order is (target, layer, i): a
// plain integer sort then groups the links per list, sources in slot order.
// Layers are at most kMaxLevel < 2^6 and a batch holds at most half of
// kMaxSlots < 2^27 slots, so i < 2^26.
constexpr int kBatchIndexBits = 26;
constexpr int kLayerBits = 6;
static_assert(kMaxLevel < (1 << kLayerBits) && kMaxSlots / 2 <= (uint64_t{1} << kBatchIndexBits));

uint64_t back_link(uint32_t target, int32_t layer, uint64_t i) {
  return uint64_t{target} << (kLayerBits + kBatchIndexBits) |
         static_cast<uint64_t>(layer) << kBatchIndexBits | i;
}
uint32_t target_of(uint64_t link) { return static_cast<uint32_t>(link >> (kLayerBits + kBatchIndexBits)); }
int32_t layer_of(uint64_t link) {
  return static_cast<int32_t>(link >> kBatchIndexBits & ((1u << kLayerBits) - 1));
}
uint64_t list_of(uint64_t link) { return link >> kBatchIndexBits; }
uint64_t batch_index_of(uint64_t link) { return link & ((uint64_t{1} << kBatchIndexBits) - 1); }

// Step 2 for one list: `links` are every back link into it, in order. The
// old slots come first, then the new ones.
void take_back_links(const HnswParams& params, GraphState& graph, const BatchLists& batch,
                     std::span<const uint64_t> links) {
  thread_local std::vector<uint32_t> candidates;
  thread_local std::vector<uint32_t> kept;
  const uint32_t owner = target_of(links.front());
  const int32_t layer = layer_of(links.front());
  const std::span<const uint32_t> list = graph.neighbors.get(owner, layer);
  candidates.assign(list.begin(), list.end());
  for (uint64_t link : links) candidates.push_back(batch.slot(batch_index_of(link)));
  const uint64_t limit = params.limit(layer);
  if (candidates.size() <= limit) {
    graph.neighbors.assign(owner, layer, candidates);
    return;
  }
  shrink_list(params, graph, owner, candidates, cut_back_to(params, layer), shrink_rule_on(layer),
              kept);
  graph.neighbors.assign(owner, layer, kept);
}

// Links the batch whose slots were just appended; the walks start from
// `entry` on layer `top`, the graph's entry point and top layer before it.
void link_batch(const HnswParams& params, GraphState& graph, uint32_t first, uint64_t length,
                uint32_t entry, int32_t top, size_t threads) {
  BatchLists chosen(params, graph, first, length);
  run_tasks(length, threads,
            [&](uint64_t i) { choose_lists(params, graph, entry, top, i, chosen); });

  std::vector<uint64_t> back;
  for (uint64_t i = 0; i < length; ++i) {
    const uint32_t slot = chosen.slot(i);
    for (int32_t layer = 0; layer <= std::min<int32_t>(graph.levels[slot], top); ++layer) {
      for (uint32_t target : chosen.get(i, layer)) back.push_back(back_link(target, layer, i));
    }
  }
  std::sort(back.begin(), back.end());
  std::vector<uint64_t> starts;
  uint64_t widest = 0;
  for (uint64_t k = 0; k < back.size(); ++k) {
    if (k == 0 || list_of(back[k]) != list_of(back[k - 1])) starts.push_back(k);
    if (layer_of(back[k]) == 0) {
      // The target's list may grow to its old size plus every link into it.
      const uint64_t incoming = k - starts.back() + 1;
      const uint64_t grown = graph.neighbors.get(target_of(back[k]), 0).size() + incoming;
      widest = std::max(widest, std::min(grown, params.m_max0));
    }
  }
  starts.push_back(back.size());
  for (uint64_t i = 0; i < length; ++i) {
    widest = std::max<uint64_t>(widest, chosen.get(i, 0).size());
  }
  // From here on, assigning a list never moves another.
  graph.neighbors.reserve_degree(widest);

  // One pass gives the new slots their own lists (tasks below `length`)
  // and every old list its back links (the others). Every back link leads
  // from a new slot to an old one, so no task reads or writes a list
  // another writes.
  const uint64_t groups = starts.size() - 1;
  run_tasks(length + groups, threads, [&](uint64_t t) {
    if (t < length) {
      const uint32_t slot = chosen.slot(t);
      for (int32_t layer = 0; layer <= std::min<int32_t>(graph.levels[slot], top); ++layer) {
        graph.neighbors.assign(slot, layer, chosen.get(t, layer));
      }
      return;
    }
    const uint64_t g = t - length;
    take_back_links(params, graph, chosen,
                    std::span<const uint64_t>(back).subspan(starts[g], starts[g + 1] - starts[g]));
  });
}

}  // namespace

Completion bulk_insert(const HnswParams& params, GraphState& graph,
                       std::span<const uint64_t> ids, size_t threads,
                       const ProgressHook& progress) {
  const uint64_t total = ids.size();
  const uint64_t cap = batch_cap(params);
  uint64_t done = 0;
  bool stopped = false;
  while (done < total && !stopped) {
    const uint64_t length = batch_length(params, graph, total - done, cap);
    const auto first = static_cast<uint32_t>(graph.count);
    const std::optional<uint32_t> entry = graph.entry_point;
    const int32_t top = graph.max_level;
    for (uint64_t i = done; i < done + length; ++i) {
      // As in insert_vector: a draw is committed only with its slot.
      LevelGenerator rng = graph.rng;
      const int32_t level = rng.random_level(params.mult);
      const uint32_t slot = graph.append_stored_slot(ids[i], level);
      graph.rng = rng;
      if (level > graph.max_level) {
        // Only a batch of one vector rises above the top layer.
        graph.entry_point = slot;
        graph.max_level = level;
      }
    }
    if (entry) link_batch(params, graph, first, length, *entry, top, threads);
    done += length;
    // Asked after the last batch too, so the caller hears of the end; an
    // answer to stop there reports a stop with everything done.
    if (progress && !progress(done, total)) stopped = true;
  }
  // A diversity shrink in step 2 can drop the last link into a slot, which
  // no search could then find; the repair gives it one back. A stopped call
  // leaves it to the call that resumes, so that the two build the graph one
  // uninterrupted call would have.
  if (!stopped) reconnect_graph(params, graph);
  return {done, stopped};
}

}  // namespace lumora
