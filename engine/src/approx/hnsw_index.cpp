/*
 * Answers nearest-neighbour queries over a layered graph and changes that graph, all under one
 * reader-writer lock that writers hold exclusively and readers share. Arguments are checked before
 * the lock is taken where the graph is not needed; ids and slot room are checked under it, so the
 * answer still holds when the change is made. Batch additions store all their vectors first and
 * give them slots afterwards. Graph searches share one routine that takes no lock itself, descends
 * to layer 0 and ranks what a beam search finds there.
 */
#include "approx/hnsw_index.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "approx/bulk_insert.h"
#include "approx/filtered_search.h"
#include "approx/graph_insert.h"
#include "approx/graph_walk.h"
#include "approx/relink.h"
#include "input_checks.h"
#include "internal_fault.h"
#include "row_gather.h"
#include "thread_pool.h"

namespace lumora {

// The state is built from the member `params_`, not the argument, so `params_` must be declared
// before `state_`.
HnswIndex::HnswIndex(const HnswParams& params, uint64_t ef_search, uint64_t reserve)
    : params_(params), ef_search_(ef_search), state_(params_, reserve) {}

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(uint64_t dim, Metric metric,
                                                     uint64_t capacity, uint64_t m,
                                                     uint64_t ef_construction, uint64_t seed) {
  Result<HnswParams> params = HnswParams::validate(dim, metric, capacity, m, ef_construction, seed);
  if (!params) return fail(std::move(params.error()));
  return std::unique_ptr<HnswIndex>(new HnswIndex(*params, kDefaultEfSearch, capacity));
}

void HnswIndex::insert(uint64_t id, const float* vector) {
  insert_vector(params_, state_, id, vector);
}

Status HnswIndex::add(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(params_.dim, vector); !valid) return valid;
  std::unique_lock lock(graph_lock_);
  // Looked up under the same hold as the insertion, so no other writer can add the id in between.
  // A removed id is no longer in the map and may be added again.
  if (state_.id_map.contains(id)) return fail(EngineError::duplicate_id(id));
  if (Status room = check_slot_room(state_.count, 1); !room) return room;
  insert(id, vector.data());
  return {};
}

// The caller holds the lock. The set catches repeats inside the batch, which the map cannot know
// yet: ids 7, 9, 7 fail at the second 7. Nothing is changed here, so a refused batch leaves the
// graph as it was.
Status HnswIndex::check_new_ids(std::span<const uint64_t> ids) const {
  IdSet seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids) {
    if (state_.id_map.contains(id) || !seen.insert(id)) return fail(EngineError::duplicate_id(id));
  }
  return check_slot_room(state_.count, ids.size());
}

Status HnswIndex::add_batch(std::span<const uint64_t> ids, std::span<const float> floats) {
  Result<Completion> inserted = add_batch(ids, floats, ProgressHook());
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// A stop is not an error: the vectors inserted so far stay. Stopping at i = 3 of n = 10 returns
// {3, true}, keeps three new slots and drops the seven vectors still waiting.
Result<Completion> HnswIndex::add_batch(std::span<const uint64_t> ids,
                                        std::span<const float> floats, const ProgressHook& hook) {
  if (Status valid = check_batch(params_.dim, ids, floats); !valid) {
    return fail(std::move(valid.error()));
  }
  const uint64_t n = ids.size();
  std::unique_lock lock(graph_lock_);
  if (Status fresh = check_new_ids(ids); !fresh) return fail(std::move(fresh.error()));
  state_.reserve_more(n);
  if (Status stored = store_batch(floats); !stored) return fail(std::move(stored.error()));
  // The vectors past state_.count are the batch's, stored ahead of their
  // slots; whatever ends the loop drops those not given a slot.
  try {
    for (uint64_t i = 0; i < n; ++i) {
      if (stop_requested(hook, i, n, kInsertionsPerHook)) {
        state_.vectors.truncate(state_.count);
        return Completion{i, true};
      }
      // Takes the vector stored for slot `count`, which moves on by one with each insertion. That
      // is what pairs ids[i] with the i-th vector of the batch, so the ids must be taken in order.
      insert_stored_vector(params_, state_, ids[i]);
    }
  } catch (...) {
    state_.vectors.truncate(state_.count);
    throw;
  }
  return Completion{n, false};
}

// Stores the whole batch or nothing: a refused vector or an exception cuts storage back to its
// length on entry. With dim 4, 12 floats are pushed from offsets 0, 4 and 8. No slots are handed
// out, so until the caller does that or truncates, storage is longer than `count`.
Status HnswIndex::store_batch(std::span<const float> floats) {
  const uint64_t first = state_.vectors.length();
  try {
    for (uint64_t at = 0; at < floats.size(); at += params_.dim) {
      const float* stored = state_.vectors.push(floats.data() + at);
      // The check reads the stored vector through the pointer that push returned, not the caller's
      // floats.
      if (Status finite = check_vector(params_.dim, {stored, params_.dim}, "vector batch");
          !finite) {
        state_.vectors.truncate(first);
        return finite;
      }
    }
  } catch (...) {
    state_.vectors.truncate(first);
    throw;
  }
  return {};
}

Result<Completion> HnswIndex::bulk_add(std::span<const uint64_t> ids, std::span<const float> floats,
                                       size_t threads, const ProgressHook& progress) {
  if (Status valid = check_batch(params_.dim, ids, floats); !valid) return fail(std::move(valid.error()));
  std::unique_lock lock(graph_lock_);
  if (Status fresh = check_new_ids(ids); !fresh) return fail(std::move(fresh.error()));
  state_.reserve_more(ids.size());
  if (Status stored = store_batch(floats); !stored) return fail(std::move(stored.error()));
  // As in add_batch: the vectors past state_.count are stored ahead of their
  // slots, and whatever ends the build drops those not given a slot.
  try {
    const Completion done = bulk_insert(params_, state_, ids, threads, progress);
    // Needed on a normal return too, since the build can end early; the lengths must agree again
    // before the lock is released.
    state_.vectors.truncate(state_.count);
    return done;
  } catch (...) {
    state_.vectors.truncate(state_.count);
    throw;
  }
}

Status HnswIndex::upsert(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(params_.dim, vector); !valid) return valid;
  std::unique_lock lock(graph_lock_);
  // Comes before the tombstone, so an upsert refused for lack of room leaves the old vector live.
  // Room is needed even for a known id, because the new vector takes a fresh slot and the old one
  // stays occupied.
  if (Status room = check_slot_room(state_.count, 1); !room) return room;
  state_.tombstone(id);  // a new id has nothing to replace
  insert(id, vector.data());
  return {};
}

// Only marks the slot, which goes on counting towards the slot limit until a compaction.
Status HnswIndex::remove(uint64_t id) {
  std::unique_lock lock(graph_lock_);
  if (!state_.tombstone(id)) return fail(EngineError::not_found(id));
  return {};
}

void HnswIndex::compact() { compact(ProgressHook()); }

Completion HnswIndex::compact(const ProgressHook& hook) {
  std::unique_lock lock(graph_lock_);
  if (state_.count == 0) return {};
  // The new graph is built beside the old one, reading the live vectors in
  // place, and replaces it whole: the outcome is that of inserting the live
  // (id, vector) pairs in slot order into a freshly seeded empty graph.
  const uint64_t live = state_.live_count;
  GraphState rebuilt(params_, live);
  // The constructor caps its per-slot reservation, so this makes room for all live slots when
  // there are more than the cap.
  rebuilt.reserve_more(live);
  for (uint64_t slot = 0; slot < state_.count; ++slot) {
    if (state_.deleted[slot]) continue;
    // Stopping here discards the partial graph and leaves the current one untouched; the returned
    // count tells only how far the rebuild got.
    if (stop_requested(hook, rebuilt.count, live, kInsertionsPerHook)) {
      return {rebuilt.count, true};
    }
    const auto s = static_cast<uint32_t>(slot);
    // Slots are renumbered without gaps: if 1 and 3 of slots 0 to 4 are deleted, old slots 0, 2
    // and 4 become 0, 1 and 2.
    insert_vector(params_, rebuilt, state_.ext_ids[s], state_.vector(s));
  }
  state_ = std::move(rebuilt);
  return {live, false};
}

void HnswIndex::relink(size_t threads) { relink(threads, ProgressHook()); }

Completion HnswIndex::relink(size_t threads, const ProgressHook& hook) {
  std::unique_lock lock(graph_lock_);
  return relink_graph(params_, state_, threads, hook);
}

Result<std::vector<SearchHit>> HnswIndex::search(std::span<const float> query, uint64_t k,
                                                 std::optional<uint64_t> ef) const {
  if (Status valid = check_query(params_.dim, query, k); !valid) {
    return fail(std::move(valid.error()));
  }

  std::shared_lock lock(graph_lock_);
  // The beam keeps at most `width` slots, so it must be no narrower than k: k = 50 with ef = 10
  // walks with 50.
  return nearest(query.data(), k, std::max(ef.value_or(ef_search()), k));
}

BatchResult<BatchHits> HnswIndex::search_batch(QueryRows queries, uint64_t k,
                                               std::optional<uint64_t> ef,
                                               size_t threads) const {
  if (std::optional<RowError> bad = check_queries(queries, params_.dim, k)) {
    return std::unexpected(*bad);
  }
  const size_t workers = batch_threads(threads);
  const uint64_t width = std::max(ef.value_or(ef_search()), k);
  // Held once for the whole batch; the tasks run under this hold and take
  // no lock themselves, so a writer queued meanwhile cannot block them.
  std::shared_lock lock(graph_lock_);
  // Sized under the lock, so that the live count belongs to the graph being searched. With k = 10
  // and 4 live ids the rows are 4 wide.
  BatchHits out(queries.size(), std::min(k, state_.live_count));
  if (out.width == 0) return out;
  run_tasks(queries.size(), workers,
            [&](uint64_t q) { out.store(q, nearest(queries[q].data(), k, width)); });
  return out;
}

BatchResult<BatchHits> HnswIndex::search_batch_among(QueryRows queries, uint64_t k,
                                                     std::optional<uint64_t> ef, size_t threads,
                                                     std::span<const uint64_t> allowed) const {
  if (std::optional<RowError> bad = check_queries(queries, params_.dim, k)) {
    return std::unexpected(*bad);
  }
  const size_t workers = batch_threads(threads);
  const uint64_t width = std::max(ef.value_or(ef_search()), k);
  std::shared_lock lock(graph_lock_);
  // The width follows the live ids, not the allowed ones, so a query can find fewer hits than its
  // row has places for.
  BatchHits out(queries.size(), std::min(k, state_.live_count));
  const std::vector<uint32_t> slots = allowed_slots(state_, allowed);
  if (out.width == 0 || slots.empty()) return out;
  // The choice weighs the number of allowed slots against the live count and the beam width. The
  // scan measures the picked rows directly instead of walking the graph.
  if (prefers_exact_scan(slots.size(), state_.live_count, width)) {
    const PickedRows picked = picked_slots(state_, slots, params_.dim);
    return scan_nearest_batch(picked, queries, params_.metric, k, out.width, workers);
  }
  // One mask serves all tasks, which only read it. It takes the place of the `deleted` marks in
  // the walk, so it has to cover tombstones as well.
  const std::vector<uint8_t> excluded = excluded_but(state_, slots);
  run_tasks(queries.size(), workers, [&](uint64_t q) {
    out.store(q, nearest(queries[q].data(), k, width, excluded.data()));
  });
  return out;
}

// The caller holds the lock and passes a width of at least k. When every slot is deleted the walk
// still runs from the entry point but keeps nothing, so the result is empty.
std::vector<SearchHit> HnswIndex::nearest(const float* query, uint64_t k, uint64_t width,
                                          const uint8_t* excluded) const {
  std::vector<SearchHit> hits;
  if (state_.count == 0) return hits;
  check_invariant(state_.entry_point.has_value(), "missing entry point in a non-empty graph");
  const Point point = point_of(params_, query);
  uint32_t entry = *state_.entry_point;
  // The descent ends at layer 1 and yields the start for the beam on layer 0. With a top level of
  // 3 it goes through layers 3, 2 and 1; with 0 there is nothing to descend.
  if (state_.max_level >= 1) {
    entry = greedy_descent(params_, state_, point, entry, state_.max_level, 1);
  }
  std::vector<Candidate> found;
  walk_layer_excluding(params_, state_, point, entry, width, 0,
                       excluded != nullptr ? excluded : state_.deleted.data(), found);
  hits.reserve(found.size());
  for (const Candidate& candidate : found) {
    hits.push_back({state_.ext_ids[candidate.slot], candidate.distance});
  }
  // Live slots carry distinct ids, so the hit order is total and any sort
  // gives the one ranking; only the first k need ordering.
  const uint64_t keep = std::min<uint64_t>(k, hits.size());
  // With k = 10 and a width of 200, up to 200 hits come back from the walk; ten are put in order
  // and the rest dropped.
  const auto kept = hits.begin() + static_cast<std::ptrdiff_t>(keep);
  std::partial_sort(hits.begin(), kept, hits.end(),
                    [](const SearchHit& a, const SearchHit& b) { return hit_less(a, b); });
  hits.erase(kept, hits.end());
  return hits;
}

Result<std::vector<float>> HnswIndex::get(uint64_t id) const {
  std::shared_lock lock(graph_lock_);
  const uint64_t* slot = state_.id_map.find(id);
  if (slot == nullptr) return fail(EngineError::not_found(id));
  const float* vector = state_.vector(static_cast<uint32_t>(*slot));
  // Copied while the lock is held, so the result does not depend on later writes.
  return std::vector<float>(vector, vector + params_.dim);
}

bool HnswIndex::contains(uint64_t id) const {
  std::shared_lock lock(graph_lock_);
  return state_.id_map.contains(id);
}

// One hold covers the whole batch, so all rows come from the same state of the graph. A null
// pointer tells the gatherer that an id is not live.
Status HnswIndex::get_batch(std::span<const uint64_t> ids, std::span<float> out) const {
  std::shared_lock lock(graph_lock_);
  return gather_rows(ids, params_.dim, out, [this](uint64_t id) -> const float* {
    const uint64_t* slot = state_.id_map.find(id);
    return slot == nullptr ? nullptr : state_.vector(static_cast<uint32_t>(*slot));
  });
}

// Ids come in slot order, so an upserted id appears at the place of its new slot.
std::vector<uint64_t> HnswIndex::ids() const {
  std::shared_lock lock(graph_lock_);
  std::vector<uint64_t> live;
  live.reserve(state_.live_count);
  for (uint64_t slot = 0; slot < state_.count; ++slot) {
    if (state_.deleted[slot] == 0) live.push_back(state_.ext_ids[slot]);
  }
  return live;
}

uint64_t HnswIndex::size() const {
  std::shared_lock lock(graph_lock_);
  return state_.live_count;
}

uint64_t HnswIndex::tombstones() const {
  std::shared_lock lock(graph_lock_);
  return state_.count - state_.live_count;
}

// The record must carry a metric and vectors, and its parts must agree with each other. No lock is
// taken, since nobody else can reach the index before it is returned.
std::unique_ptr<HnswIndex> HnswIndex::from_record(GraphRecord record) {
  const HnswParams params = HnswParams::derive(record.dim, *record.metric, record.max_elements,
                                               record.m, record.ef_construction, record.seed);
  std::unique_ptr<HnswIndex> index(new HnswIndex(params, record.ef_search, record.count));
  GraphState& graph = index->state_;
  const uint64_t count = record.count;
  graph.vectors = std::move(*record.vectors);
  // A graph file's decoder keeps the norms already; a record from elsewhere
  // has them computed here.
  if (params.norm_fn != nullptr) graph.vectors.keep_norms(params.norm_fn);
  graph.neighbors.reserve_nodes(count);
  for (uint64_t slot = 0; slot < count; ++slot) {
    const uint64_t layers = record.links.layer_count(slot);
    std::vector<std::vector<uint32_t>> upper;
    // Starts at 1 because add_node takes the upper layers only: three layers give two lists here,
    // upper[0] being layer 1. Layer 0 is assigned once the node exists.
    for (uint64_t layer = 1; layer < layers; ++layer) {
      const std::span<const uint32_t> list = record.links.list(slot, layer);
      upper.emplace_back(list.begin(), list.end());
    }
    graph.neighbors.add_node(std::move(upper));
    graph.neighbors.assign(static_cast<uint32_t>(slot), 0, record.links.list(slot, 0));
  }
  // Only the first `count` entries are taken, as the record's arrays may be longer.
  graph.ext_ids.assign(record.ext_ids.begin(), record.ext_ids.begin() + count);
  graph.levels.assign(record.levels.begin(), record.levels.begin() + count);
  // The marks are derived from the id map: all slots start as deleted and each mapped one is
  // cleared. With four slots and ids on 0 and 2 this gives 0, 1, 0, 1. It must happen before the
  // map is moved away.
  graph.deleted.assign(count, 1);
  record.id_map.for_each([&](uint64_t, uint64_t slot) { graph.deleted[slot] = 0; });
  graph.id_map = std::move(record.id_map);
  graph.live_count = graph.id_map.size();
  graph.count = count;
  if (record.entry_point) graph.entry_point = static_cast<uint32_t>(*record.entry_point);
  graph.max_level = record.max_level;
  // Brings the freshly seeded generator to `count` draws, one per slot, so later insertions
  // continue the same sequence of levels.
  graph.rng.skip(count);
  graph.rng_section = std::move(record.rng);
  return index;
}

}  // namespace lumora
