#include "approx/relink.h"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "approx/graph_walk.h"
#include "approx/list_tables.h"
#include "approx/neighbor_selection.h"
#include "approx/visiting_order.h"
#include "internal_fault.h"
#include "thread_pool.h"

namespace lumora {

namespace {

// Repair passes per layer in step 3. A pass can only lose reachability when
// it replaces a link in a full list, so one or two passes normally suffice.
constexpr int kMaxRepairPasses = 8;

// A dense number for every (slot, layer) pair that has a list: the slot's
// layers follow each other, slots in order.
class ListIndex {
 public:
  explicit ListIndex(const GraphState& graph) : first_(graph.count + 1) {
    for (uint64_t slot = 0; slot < graph.count; ++slot) {
      first_[slot + 1] = first_[slot] + graph.levels[slot] + 1;
    }
  }
  uint64_t operator()(uint32_t slot, int32_t layer) const {
    return first_[slot] + static_cast<uint64_t>(layer);
  }
  uint64_t size() const { return first_.back(); }

 private:
  std::vector<uint64_t> first_;
};

// The links into every list of the lists `list_of(slot, layer, out)` puts
// into `out`, for every (slot, layer) the graph has.
template <typename ListOf>
IncomingLinks links_into(const GraphState& graph, const ListIndex& index, const ListOf& list_of) {
  return IncomingLinks(index.size(), graph.count, [&](auto link) {
    std::vector<uint32_t> list;
    for (uint64_t s = 0; s < graph.count; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      for (int32_t layer = 0; layer <= graph.levels[slot]; ++layer) {
        list_of(slot, layer, list);
        for (uint32_t target : list) link(slot, index(target, layer));
      }
    }
  });
}

// The beam of step 1's walks: half of ef_construction, but never less than
// twice a full layer-0 list, nor more than ef_construction. A list's own
// links and the links into it join what the walk finds, so a walk as wide
// as the build's adds little: measured on 100,000 rows (M = 16,
// ef_construction = 200), the half beam chose graphs that reached the
// recall of the whole beam's at every ef_search on tight clusters, more on
// overlapping blobs and within 0.002 on real-text embeddings, for walks
// that do about half the work. Narrower walks than twice a list find too
// few good candidates: with M = 4 to 8 and ef_construction = 4M, beams of
// 2M lost recall against the whole beam.
uint64_t candidate_beam(const HnswParams& params) {
  return std::min(params.ef_construction,
                  std::max(params.ef_construction / 2, 2 * params.m_max0));
}

// Step 1 for one slot, reading the unchanged graph: the walk goes down the
// layers as an insertion's does, each layer's walk starting from the closest
// slot the one above found.
void choose_lists(const HnswParams& params, const GraphState& graph, const ListIndex& index,
                  const IncomingLinks& incoming, uint32_t slot, ListTable& out) {
  thread_local std::vector<Candidate> found;
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<Candidate> chosen;
  thread_local std::vector<uint32_t> others;
  thread_local std::vector<uint32_t> sources;
  const Point vector = slot_point(params, graph, slot);
  const int32_t top = graph.levels[slot];
  uint32_t start = *graph.entry_point;
  if (graph.max_level > top) {
    start = greedy_descent(params, graph, vector, start, graph.max_level, top + 1);
  }
  for (int32_t layer = top; layer >= 0; --layer) {
    walk_layer_sorted(params, graph, vector, start, candidate_beam(params), layer, found);
    start = found.front().slot;

    candidates.clear();
    for (const Candidate& candidate : found) {
      if (candidate.slot != slot) candidates.push_back(candidate);
    }
    others.clear();
    auto add = [&](uint32_t other) {
      if (other != slot) others.push_back(other);
    };
    const uint64_t list = index(slot, layer);
    for (uint32_t neighbor : graph.neighbors.get(slot, layer)) add(neighbor);
    sources.clear();
    incoming.append(list, sources);
    for (uint32_t source : sources) add(source);
    append_measured(params, graph, vector, others, candidates);
    sort_without_repeats(candidates);
    select_neighbors(params, graph, candidates, params.limit(layer), TopUp::kPassedOver, chosen);
    out.set(list, chosen);
  }
}

// Step 2 for one slot, reading only the step-1 choices: each of its lists
// chosen again by the diversity rule from its own choice and the slots whose
// choice holds it.
void merge_lists(const HnswParams& params, const GraphState& graph, const ListIndex& index,
                 const ListTable& chosen, const IncomingLinks& chosen_by, uint32_t slot,
                 ListTable& out) {
  thread_local std::vector<Candidate> candidates;
  thread_local std::vector<Candidate> kept;
  thread_local std::vector<uint32_t> others;
  const Point vector = slot_point(params, graph, slot);
  for (int32_t layer = 0; layer <= graph.levels[slot]; ++layer) {
    const uint64_t list = index(slot, layer);
    candidates.clear();
    chosen.get(list, others);
    chosen_by.append(list, others);
    append_measured(params, graph, vector, others, candidates);
    sort_without_repeats(candidates);
    select_neighbors(params, graph, candidates, params.limit(layer), TopUp::kPassedOver, kept);
    out.set(list, kept);
  }
}

// Steps 1 and 2: task(i) for every i below the slot count, one step after
// the other, on run_tasks threads, in rounds of slots with `hook` asked
// between them (and once after the last); `done` counts the slots of both
// steps. Without a hook a step is one round. The rounds give each thread
// kSlotsPerRound slots, enough that the waits at their ends cost little.
class SlotSteps {
 public:
  static constexpr uint64_t kSlotsPerRound = 128;

  SlotSteps(uint64_t count, size_t threads, const ProgressHook& hook)
      : count_(count),
        threads_(threads),
        round_(hook ? kSlotsPerRound * std::clamp<uint64_t>(
                                           std::min(threads, usable_processors()), 1, kMaxThreads)
                    : count),
        hook_(hook) {}

  // One step over every slot; false when the hook asked to stop.
  bool run(const std::function<void(uint64_t)>& task) {
    for (uint64_t first = 0; first < count_; first += round_) {
      const uint64_t length = std::min(round_, count_ - first);
      run_tasks(length, threads_, [&](uint64_t i) { task(first + i); });
      done_ += length;
      if (hook_ && !hook_(done_, 2 * count_)) return false;
    }
    return true;
  }

  Completion stopped() const { return {done_, true}; }

 private:
  uint64_t count_;
  size_t threads_;
  uint64_t round_;
  const ProgressHook& hook_;
  uint64_t done_ = 0;
};

// Steps 2 and 3 work on the new lists in place and keep, for every list,
// how many links point into its slot on its layer.
class Relinker {
 public:
  Relinker(const HnswParams& params, GraphState& graph, const ListIndex& index)
      : params_(params), graph_(graph), index_(index), in_degree_(index.size(), 0) {}

  // The chosen lists replace the old ones, which are returned.
  GraphLinks install(const ListTable& chosen) {
    GraphLinks links(params_.m_max0, graph_.count);
    std::vector<uint32_t> list;
    for (uint64_t s = 0; s < graph_.count; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      std::vector<std::vector<uint32_t>> upper;
      for (int32_t layer = 1; layer <= graph_.levels[slot]; ++layer) {
        chosen.get(index_(slot, layer), list);
        upper.push_back(list);
      }
      links.add_node(std::move(upper));
      chosen.get(index_(slot, 0), list);
      links.assign(slot, 0, list);
    }
    std::swap(graph_.neighbors, links);
    count_links_in();
    return links;
  }

  // Counts, for every list, the links into its slot on its layer.
  void count_links_in() {
    std::fill(in_degree_.begin(), in_degree_.end(), 0);
    for (uint64_t s = 0; s < graph_.count; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      for (int32_t layer = 0; layer <= graph_.levels[slot]; ++layer) {
        for (uint32_t target : graph_.neighbors.get(slot, layer)) ++in_degree(target, layer);
      }
    }
  }

  // The end of step 2: a slot that lost every link into a list keeps the
  // way back from its closest neighbours there, if their lists allow.
  void keep_a_way_in() {
    const uint32_t entry = *graph_.entry_point;
    for (uint64_t s = 0; s < graph_.count; ++s) {
      const auto slot = static_cast<uint32_t>(s);
      for (int32_t layer = 0; layer <= graph_.levels[slot]; ++layer) {
        if (slot == entry || in_degree(slot, layer) > 0) continue;
        const std::span<const uint32_t> own = graph_.neighbors.get(slot, layer);
        const std::vector<uint32_t> neighbors(own.begin(), own.end());
        for (uint32_t neighbor : neighbors) {
          if (add_link(neighbor, layer, slot)) break;
        }
      }
    }
  }

  // Step 3.
  void reconnect() {
    for (int32_t layer = graph_.max_level; layer >= 0; --layer) reconnect_layer(layer);
  }

 private:
  bool has(uint32_t owner, int32_t layer, uint32_t slot) const {
    const std::span<const uint32_t> list = graph_.neighbors.get(owner, layer);
    return std::find(list.begin(), list.end(), slot) != list.end();
  }

  uint32_t& in_degree(uint32_t slot, int32_t layer) { return in_degree_[index_(slot, layer)]; }

  // Adds owner -> slot on `layer`; returns whether the link is there after.
  // A full list is chosen anew by the diversity rule from its links and the
  // new one; when that drops the new link, or the only link into some slot,
  // the list stays as it was.
  bool add_link(uint32_t owner, int32_t layer, uint32_t slot) {
    if (has(owner, layer, slot)) return true;
    const std::span<const uint32_t> list = graph_.neighbors.get(owner, layer);
    const uint64_t limit = params_.limit(layer);
    if (list.size() < limit) {
      graph_.neighbors.push_back(owner, layer, slot);
      ++in_degree(slot, layer);
      return true;
    }
    thread_local std::vector<uint32_t> candidates;
    thread_local std::vector<uint32_t> kept;
    candidates.assign(list.begin(), list.end());
    candidates.push_back(slot);
    shrink_list(params_, graph_, owner, candidates, limit, ShrinkRule::kDiverse, kept);
    // `limit` of the limit + 1 candidates are kept: exactly one is dropped.
    uint32_t dropped = slot;
    for (uint32_t candidate : candidates) {
      if (std::find(kept.begin(), kept.end(), candidate) == kept.end()) {
        dropped = candidate;
        break;
      }
    }
    if (dropped == slot || in_degree(dropped, layer) == 1) return false;
    graph_.neighbors.assign(owner, layer, kept);
    --in_degree(dropped, layer);
    ++in_degree(slot, layer);
    return true;
  }

  // Marks every slot reachable on `layer` from `from` (marked already or
  // not) by following links.
  void mark_reachable(int32_t layer, uint32_t from, std::vector<uint8_t>& reached) {
    thread_local std::vector<uint32_t> pending;
    pending.assign(1, from);
    reached[from] = 1;
    while (!pending.empty()) {
      const uint32_t slot = pending.back();
      pending.pop_back();
      for (uint32_t neighbor : graph_.neighbors.get(slot, layer)) {
        if (reached[neighbor]) continue;
        reached[neighbor] = 1;
        pending.push_back(neighbor);
      }
    }
  }

  void reconnect_layer(int32_t layer) {
    const uint32_t entry = *graph_.entry_point;
    std::vector<uint8_t> reached(graph_.count);
    for (int pass = 0; pass < kMaxRepairPasses; ++pass) {
      std::fill(reached.begin(), reached.end(), 0);
      mark_reachable(layer, entry, reached);
      bool repaired = false;
      for (uint64_t s = 0; s < graph_.count; ++s) {
        const auto slot = static_cast<uint32_t>(s);
        if (graph_.levels[slot] < layer || reached[slot]) continue;
        if (link_from_reachable(layer, slot, reached)) {
          mark_reachable(layer, slot, reached);
          repaired = true;
        }
      }
      if (!repaired) return;
    }
  }

  // Links the unreachable `slot` from the closest reached slot a beam search
  // finds whose list has room, else from the closest one, in place of the
  // link whose target has the most other links into it.
  bool link_from_reachable(int32_t layer, uint32_t slot, const std::vector<uint8_t>& reached) {
    thread_local std::vector<Candidate> found;
    const Point vector = slot_point(params_, graph_, slot);
    const uint32_t entry = *graph_.entry_point;
    uint32_t start = entry;
    if (graph_.max_level > layer) {
      start = greedy_descent(params_, graph_, vector, entry, graph_.max_level, layer + 1);
    }
    if (!reached[start]) start = entry;
    walk_layer_sorted(params_, graph_, vector, start, params_.ef_construction, layer, found);
    std::erase_if(found, [&](const Candidate& c) { return !reached[c.slot]; });
    const uint64_t limit = params_.limit(layer);
    for (const Candidate& candidate : found) {
      if (graph_.neighbors.get(candidate.slot, layer).size() < limit) {
        graph_.neighbors.push_back(candidate.slot, layer, slot);
        ++in_degree(slot, layer);
        add_link(slot, layer, candidate.slot);
        return true;
      }
    }
    if (found.empty()) return false;
    const uint32_t owner = found.front().slot;
    std::vector<uint32_t> list(graph_.neighbors.get(owner, layer).begin(),
                               graph_.neighbors.get(owner, layer).end());
    size_t replaced = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      const uint32_t degree = in_degree(list[i], layer);
      if (degree >= 2 && (replaced == list.size() || degree >= in_degree(list[replaced], layer))) {
        replaced = i;
      }
    }
    if (replaced == list.size()) return false;
    --in_degree(list[replaced], layer);
    list[replaced] = slot;
    ++in_degree(slot, layer);
    graph_.neighbors.assign(owner, layer, list);
    add_link(slot, layer, owner);
    return true;
  }

  const HnswParams& params_;
  GraphState& graph_;
  const ListIndex& index_;
  std::vector<uint32_t> in_degree_;
};

}  // namespace

void reconnect_graph(const HnswParams& params, GraphState& graph) {
  if (graph.count < 2) return;
  const ListIndex index(graph);
  Relinker relinker(params, graph, index);
  relinker.count_links_in();
  relinker.keep_a_way_in();
  relinker.reconnect();
}

Completion relink_graph(const HnswParams& params, GraphState& graph, size_t threads,
                        const ProgressHook& hook) {
  if (graph.count < 2) return {2 * graph.count, false};
  check_invariant(graph.entry_point.has_value(), "missing entry point in a non-empty graph");
  const ListIndex index(graph);
  // A list stays within its layer's limit and holds distinct slots other
  // than its own, so the rows need no more than count - 1 places, however
  // large M is: rows of m_max0 would cost memory in proportion to M, and
  // their total could even wrap around.
  const uint64_t width = std::min<uint64_t>(params.m_max0, graph.count - 1);
  // Steps 1 and 2 read only the graph and step 1's choices, and write only
  // the slot's own lists, so the order of the slots changes no result.
  const std::vector<uint32_t> order = breadth_first_order(graph, 0, *graph.entry_point);
  SlotSteps steps(graph.count, threads, hook);
  ListTable merged(index.size(), width, graph.count);
  {
    ListTable chosen(index.size(), width, graph.count);
    {
      const IncomingLinks incoming = links_into(graph, index, [&](uint32_t slot, int32_t layer,
                                                                  std::vector<uint32_t>& list) {
        const std::span<const uint32_t> links = graph.neighbors.get(slot, layer);
        list.assign(links.begin(), links.end());
      });
      const bool chose = steps.run([&](uint64_t i) {
        choose_lists(params, graph, index, incoming, order[i], chosen);
      });
      if (!chose) return steps.stopped();
    }
    const IncomingLinks chosen_by = links_into(
        graph, index, [&](uint32_t slot, int32_t layer, std::vector<uint32_t>& list) {
          chosen.get(index(slot, layer), list);
        });
    const bool merged_all = steps.run([&](uint64_t i) {
      merge_lists(params, graph, index, chosen, chosen_by, order[i], merged);
    });
    if (!merged_all) return steps.stopped();
  }
  Relinker relinker(params, graph, index);
  GraphLinks old = relinker.install(merged);
  try {
    relinker.keep_a_way_in();
    relinker.reconnect();
  } catch (...) {
    graph.neighbors = std::move(old);
    throw;
  }
  // Every list was chosen anew, those a stopped bulk build left among them.
  graph.unrefined.reset();
  return {2 * graph.count, false};
}

}  // namespace lumora
