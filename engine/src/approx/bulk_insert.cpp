#include "approx/bulk_insert.h"

#include <algorithm>
#include <vector>

#include "approx/graph_walk.h"
#include "approx/level_generator.h"
#include "approx/list_tables.h"
#include "approx/neighbor_selection.h"
#include "approx/relink.h"
#include "approx/visiting_order.h"
#include "saturating.h"
#include "thread_pool.h"

namespace lumora {

namespace {

// A walk with a beam of b costs about b * (dim + 64): distances in
// proportion to the dimension plus a fixed cost per visit. This much of that
// work bounds a batch (and a refinement round), so that the caller hears of progress, and can stop
// the build, several times a second even on one core shared with other work.
constexpr uint64_t kBatchWork = uint64_t{10} << 20;
// Batches below this size would spend more on starting threads than on work.
constexpr uint64_t kMinBatchCap = 16;

// The build spends its beam on two walks a vector: one inserting it with
// half of ef_construction, and one refining its links with a beam as wide
// as a full layer-0 list. Lists chosen again once the vectors around them
// are in make a graph that searches faster at a given recall than one
// built with the whole beam in one pass, for about the same work.
uint64_t insertion_beam(const HnswParams& params) {
  return std::max(params.m, params.ef_construction / 2);
}
uint64_t refinement_beam(const HnswParams& params) {
  return std::min(params.m_max0, params.ef_construction);
}

// The most vectors a batch (or slots a refinement round) holds when each
// walks with `beam`.
uint64_t batch_cap(const HnswParams& params, uint64_t beam) {
  const uint64_t per_vector = saturating_mul(saturating_add(params.dim, 64), beam);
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

// How the build's layer-0 lists are filled past the links the diversity
// rule keeps, at insertion and in the refinement. Filled with the closest
// leftovers, the lists held mostly near neighbours and searches needed a
// wider beam for the last hits on real-text embeddings; the relaxed first
// picks give those lists more of the longer links that lists built by
// add_batch and relink() collect over their wider walks, for a few
// distances more per list.
constexpr TopUp kLayer0TopUp = TopUp::kRelaxedThenPassedOver;

// Lists above layer 0 hold only the links the diversity rule keeps. Topped
// up with the closest passed-over candidates, they would fill from the
// owner's own dense neighbourhood and crowd out the long links that carry a
// descent from one cluster to another; a descent that then ends in the
// wrong cluster leaves a search there whatever its beam. Layer 0, where
// every walk ends, is topped up, first with the links that lead in
// directions the kept ones only roughly cover (see kLayer0TopUp).
TopUp top_up_on(int32_t layer) { return layer == 0 ? kLayer0TopUp : TopUp::kNone; }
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

// Lists chosen for a run of slots before they replace the graph's:
// list(i, layer) belongs to the run's i-th slot, which has `lists_of(i)` of
// them (layers 0 up), each of at most `width` slots.
class BatchLists {
 public:
  template <typename ListsOf>
  BatchLists(uint32_t first, uint64_t length, uint64_t width, const ListsOf& lists_of)
      : first_slot_(first), width_(width), offsets_(length + 1, 0) {
    for (uint64_t i = 0; i < length; ++i) offsets_[i + 1] = offsets_[i] + lists_of(i);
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

// A batch's lists for its new slots: each holds at most m slots, and only
// slots from before the batch (`first` of them), so a huge M costs no more
// than the graph holds.
BatchLists new_batch_lists(const HnswParams& params, const GraphState& graph, uint32_t first,
                           uint64_t length) {
  return BatchLists(first, length, std::min<uint64_t>(params.m, first),
                    [&](uint64_t i) { return uint64_t{graph.levels[first + i]} + 1; });
}

// Step 1 for the batch's i-th slot, over the graph as it stood before the
// batch (entry point `entry`, top layer `top`): no list of it leads to a
// slot of the batch yet, so no walk can find one.
void choose_lists(const HnswParams& params, const GraphState& graph, uint32_t entry, int32_t top,
                  uint64_t beam, uint64_t i, BatchLists& out) {
  thread_local std::vector<Candidate> found;
  thread_local std::vector<Candidate> chosen;
  const uint32_t slot = out.slot(i);
  const Point vector = slot_point(params, graph, slot);
  const int32_t level = graph.levels[slot];
  uint32_t start = entry;
  if (top > level) start = greedy_descent(params, graph, vector, start, top, level + 1);
  for (int32_t layer = std::min(level, top); layer >= 0; --layer) {
    walk_layer_sorted(params, graph, vector, start, beam, layer, found);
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
  BatchLists chosen = new_batch_lists(params, graph, first, length);
  const uint64_t beam = insertion_beam(params);
  run_tasks(length, threads,
            [&](uint64_t i) { choose_lists(params, graph, entry, top, beam, i, chosen); });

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

// ---- Refinement ----
//
// Once every vector is in, the lists of layer 0 of the slots the build
// inserted are chosen again, in two steps as relink() chooses them (with
// kLayer0TopUp filling them), over the graph insertion left: each slot's
// from a walk of refinement_beam and its current links (rechoose_list);
// then every list so chosen, and every older list they chose, takes back
// the slots that chose it by the same rule (merge_list). Both steps go in
// rounds of slots, the hook asked between them; the first changes the
// graph only after its last round, the second one list at a time, and
// GraphState::unrefined keeps where a stop left them.

// Slot `slot`'s layer-0 list chosen anew: up to m_max0 links, filled by
// kLayer0TopUp, from what a walk of `beam` over the whole graph finds and
// from its current links.
void rechoose_list(const HnswParams& params, const GraphState& graph, uint32_t slot,
                   uint64_t beam, std::vector<Candidate>& chosen) {
  thread_local std::vector<Candidate> candidates;
  const Point vector = slot_point(params, graph, slot);
  uint32_t start = *graph.entry_point;
  if (graph.max_level > 0) {
    start = greedy_descent(params, graph, vector, start, graph.max_level, 1);
  }
  walk_layer_sorted(params, graph, vector, start, beam, 0, candidates);
  std::erase_if(candidates, [slot](const Candidate& c) { return c.slot == slot; });
  append_measured(params, graph, vector, graph.neighbors.get(slot, 0), candidates);
  sort_without_repeats(candidates);
  select_neighbors(params, graph, candidates, params.m_max0, kLayer0TopUp, chosen);
}

// The list of slot `owner` chosen again by the same rule from its links and
// `sources`, the slots whose refined lists hold it.
void merge_list(const HnswParams& params, GraphState& graph, uint32_t owner,
                std::span<const uint32_t> sources) {
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<Candidate> kept;
  thread_local std::vector<uint32_t> slots;
  const Point vector = slot_point(params, graph, owner);
  candidates.clear();
  append_measured(params, graph, vector, graph.neighbors.get(owner, 0), candidates);
  append_measured(params, graph, vector, sources, candidates);
  sort_without_repeats(candidates);
  select_neighbors(params, graph, candidates, params.m_max0, kLayer0TopUp, kept);
  slots.clear();
  for (const Candidate& candidate : kept) slots.push_back(candidate.slot);
  graph.neighbors.assign(owner, 0, slots);
}

// Runs task(i) for i below `count` on `threads` threads, in rounds of
// `round`, asking `hook` after each round, the last too, as
// `hook(done + tasks run, total)`; false when told to stop.
template <typename Task>
bool run_rounds(uint64_t count, uint64_t round, size_t threads, const ProgressHook& hook,
                uint64_t done, uint64_t total, const Task& task) {
  for (uint64_t first = 0; first < count; first += round) {
    const uint64_t length = std::min(round, count - first);
    run_tasks(length, threads, [&](uint64_t i) { task(first + i); });
    if (hook && !hook(done + first + length, total)) return false;
  }
  return true;
}

// The refinement's first step for the slots from pending.first on, then the
// sources of the second (pending.merging). False, with the graph
// untouched, when told to stop.
bool choose_refined(const HnswParams& params, GraphState& graph, PendingRefinement& pending,
                    size_t threads, const ProgressHook& hook, uint64_t done, uint64_t total) {
  const uint32_t first = pending.first;
  const uint64_t count = graph.count - first;
  const uint64_t width = std::min<uint64_t>(params.m_max0, graph.count - 1);
  {
    ListTable chosen(count, width, graph.count);
    const uint64_t beam = refinement_beam(params);
    // The walks read the graph only, so any order gives the same lists; the
    // graph's own keeps what one walk brings into cache for the next.
    std::vector<uint32_t> order = breadth_first_order(graph, 0, *graph.entry_point);
    std::erase_if(order, [first](uint32_t slot) { return slot < first; });
    const bool finished = run_rounds(
        count, batch_cap(params, beam), threads, hook, done, total, [&](uint64_t k) {
          thread_local std::vector<Candidate> list;
          const uint64_t i = order[k] - first;
          rechoose_list(params, graph, static_cast<uint32_t>(first + i), beam, list);
          chosen.set(i, list);
        });
    if (!finished) return false;
    // The refined lists replace the old ones; every list is at most `width`
    // long from here on, so assigning one never moves another.
    graph.neighbors.reserve_degree(width);
    std::vector<uint32_t> list;
    for (uint64_t i = 0; i < count; ++i) {
      chosen.get(i, list);
      graph.neighbors.assign(static_cast<uint32_t>(first + i), 0, list);
    }
  }
  // The sources of every list, read back from the refined lists once their
  // copies are gone, so that the two are never held at once.
  pending.sources = IncomingLinks(graph.count, graph.count, [&](auto link) {
    for (uint64_t s = first; s < graph.count; ++s) {
      const auto source = static_cast<uint32_t>(s);
      for (uint32_t target : graph.neighbors.get(source, 0)) link(source, target);
    }
  });
  pending.merging = true;
  pending.next = 0;
  return true;
}

// The refinement's second step from pending.next on: every list of a
// refined slot, and every other list a refined slot chose, merged. Each
// task reads and writes only its own list. Progress goes from `done` to
// `done + units`. False when told to stop, with pending.next where the
// next call goes on.
bool merge_refined(const HnswParams& params, GraphState& graph, PendingRefinement& pending,
                   size_t threads, const ProgressHook& hook, uint64_t done, uint64_t units,
                   uint64_t total) {
  std::vector<uint32_t> owners;
  for (uint64_t t = pending.next; t < graph.count; ++t) {
    if (t >= pending.first || pending.sources.count(t) > 0) {
      owners.push_back(static_cast<uint32_t>(t));
    }
  }
  const uint64_t round = batch_cap(params, refinement_beam(params));
  for (uint64_t start = 0; start < owners.size(); start += round) {
    const uint64_t length = std::min(round, owners.size() - start);
    run_tasks(length, threads, [&](uint64_t i) {
      thread_local std::vector<uint32_t> sources;
      const uint32_t owner = owners[start + i];
      sources.clear();
      pending.sources.append(owner, sources);
      merge_list(params, graph, owner, sources);
    });
    if (start + length == owners.size()) break;
    pending.next = owners[start + length];
    if (hook && !hook(done + units * (start + length) / owners.size(), total)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Completion bulk_insert(const HnswParams& params, GraphState& graph,
                       std::span<const uint64_t> ids, size_t threads,
                       const ProgressHook& progress) {
  // A merge a stopped call left goes first: in one uninterrupted call it
  // would have ended before any of these vectors came in.
  const bool merging = graph.unrefined && graph.unrefined->merging;
  const uint64_t leftover = merging ? graph.count - graph.unrefined->next : 0;
  const uint64_t inserting = ids.size();
  const auto first_new = static_cast<uint32_t>(graph.count);
  const uint32_t first = graph.unrefined && !merging ? graph.unrefined->first : first_new;
  const uint64_t refining = graph.count + inserting - first;
  // Progress counts the lists a leftover merge has to go, each vector
  // inserted, then each slot refined twice (chosen, then merged).
  const uint64_t total = leftover + inserting + 2 * refining;
  if (merging) {
    if (!merge_refined(params, graph, *graph.unrefined, threads, progress, 0, leftover, total)) {
      return {0, true};
    }
    graph.unrefined.reset();
    reconnect_graph(params, graph);
  }

  const uint64_t cap = batch_cap(params, insertion_beam(params));
  uint64_t done = 0;
  while (done < inserting) {
    const uint64_t length = batch_length(params, graph, inserting - done, cap);
    const auto batch_first = static_cast<uint32_t>(graph.count);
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
    if (!graph.unrefined) graph.unrefined.emplace().first = first;
    if (entry) link_batch(params, graph, batch_first, length, *entry, top, threads);
    done += length;
    // Asked after the last batch too: a stop there leaves every vector in
    // and none refined.
    if (progress && !progress(leftover + done, total)) return {done, true};
  }

  if (graph.count > 1 && refining > 0) {
    if (!graph.unrefined) graph.unrefined.emplace().first = first;
    PendingRefinement& pending = *graph.unrefined;
    const uint64_t before = leftover + inserting;
    if (!choose_refined(params, graph, pending, threads, progress, before, total) ||
        !merge_refined(params, graph, pending, threads, progress, before + refining, refining,
                       total)) {
      return {inserting, true};
    }
  }
  graph.unrefined.reset();
  // A diversity rule can drop the last link into a slot, which no search
  // could then find; the repair gives it one back. A stopped call leaves it
  // to the call that resumes, so that the two build the graph one
  // uninterrupted call would have.
  reconnect_graph(params, graph);
  return {inserting, false};
}

}  // namespace lumora
