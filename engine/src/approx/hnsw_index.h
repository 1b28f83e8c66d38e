// HnswIndex: the hierarchical navigable small-world graph behind
// ApproxIndex.
//
// Every accepted vector gets a slot, a dense number handed out in insertion
// order and never reused; removal only tombstones a slot, and only compact()
// renumbers. The parameter block is fixed at construction and read without
// a lock; everything else (GraphState) is guarded by graph_lock: shared for
// reads and searches, exclusive for every change. Inputs are checked before
// the lock is taken; checks that need the stored state run under it. A
// failed operation has changed nothing.
//
// Two indexes with the same parameters and seed that see the same sequence
// of operations have identical slots, levels, neighbour lists, entry point
// and top layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "approx/graph_record.h"
#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "batch_search.h"
#include "engine_error.h"
#include "id_map.h"
#include "progress_hook.h"
#include "ranking.h"

namespace lumora {

// How many vectors the stoppable insertions (add_batch, compact) insert
// between two questions to their hook: few enough that a stop comes soon
// even for long vectors and wide beams, many enough that asking costs
// nothing next to the insertions.
inline constexpr uint64_t kInsertionsPerHook = 64;

class HnswIndex {
 public:
  // Validates the inputs (see HnswParams::validate for the order) and
  // returns an empty index with a freshly seeded generator. The index lives
  // behind a pointer because its lock cannot move.
  static Result<std::unique_ptr<HnswIndex>> create(uint64_t dim, Metric metric, uint64_t capacity,
                                                   uint64_t m, uint64_t ef_construction,
                                                   uint64_t seed);

  HnswIndex(const HnswIndex&) = delete;
  HnswIndex& operator=(const HnswIndex&) = delete;

  // Fixed at construction; read without the lock.
  const HnswParams& params() const { return params_; }

  // The default beam width of a search. One word, written without the lock
  // and without a range check; a search reads it once when it starts.
  uint64_t ef_search() const { return ef_search_.load(std::memory_order_relaxed); }
  void set_ef_search(uint64_t ef) { ef_search_.store(ef, std::memory_order_relaxed); }

  // Checks: vector length, finiteness ("vector"), then under the lock a live
  // duplicate and the slot limit.
  Status add(uint64_t id, std::span<const float> vector);
  // All or nothing. Checks: ids.size() * dim overflowing, the float count,
  // finiteness ("vector batch"), then under the lock each id in batch order
  // (live, or earlier in the batch), the slot limit and the finiteness of
  // the copies it stores (store_batch). Builds exactly the graph that single
  // adds in batch order would. `floats` is read with the lock held, so it
  // may be memory the caller's other threads write to.
  Status add_batch(std::span<const uint64_t> ids, std::span<const float> floats);
  // add_batch that asks `hook` every kInsertionsPerHook insertions (done:
  // vectors inserted, total: the batch's). Told to stop, it returns there:
  // the index then holds exactly the first `done` vectors of the batch, as
  // add_batch of them alone would have left it. Errors are add_batch's, all
  // found before anything is inserted.
  Result<Completion> add_batch(std::span<const uint64_t> ids, std::span<const float> floats,
                               const ProgressHook& hook);
  // The same checks as add_batch, all before anything changes; then the
  // vectors are inserted by the bulk build (bulk_insert.h) on up to
  // `threads` threads (0 counts as 1), a batch at a time, with `progress`
  // called between batches. Slots, ids and levels are those add_batch would
  // give; the links differ, and depend on the graph and the input alone,
  // never on `threads`. Stopped by `progress`, the index holds a prefix of
  // the input: the vectors of the whole batches done. Holds the lock
  // exclusively throughout, `progress` included; like add_batch it reads
  // `floats` once, into the copies it keeps, and checks those.
  Result<Completion> bulk_add(std::span<const uint64_t> ids, std::span<const float> floats,
                              size_t threads, const ProgressHook& progress);
  // Tombstones the id's live slot, if any, and inserts the vector anew, both
  // under one exclusive hold: no reader sees the id missing or twice.
  Status upsert(uint64_t id, std::span<const float> vector);
  // Tombstones the id's slot; its links keep routing searches.
  Status remove(uint64_t id);
  // Rebuilds the graph from the live slots in slot order with a reseeded
  // generator, dropping every tombstone. Holds the lock exclusively
  // throughout.
  void compact();
  // compact that asks `hook` every kInsertionsPerHook reinserted vectors (of
  // the live ones). Told to stop, it drops the partial rebuild: the index is
  // exactly as it was before the call.
  Completion compact(const ProgressHook& hook);
  // Chooses every neighbour list anew by the diversity rule so that every
  // slot can be reached (see relink.h); the parallel part runs on `threads`
  // threads (0 counts as 1). Only lists change, and the same graph always
  // gives the same lists, whatever `threads`. Holds the lock exclusively
  // throughout.
  void relink(size_t threads);
  // relink that asks `hook` between rounds of slots (see relink_graph).
  // Told to stop, it leaves the graph exactly as it was before the call.
  Completion relink(size_t threads, const ProgressHook& hook);

  // The k closest live ids, in the hit order. ef is `ef` when given, else
  // ef_search(), and at least k.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k,
                                        std::optional<uint64_t> ef) const;
  // search for every query, on up to `threads` threads (0: every usable
  // processor), under one shared hold of graph_lock; ef_search() is read once
  // for the whole batch. Row q of the table (width min(k, size())) starts
  // with what search(queries[q], k, ef) returns; a query that finds fewer
  // hits leaves the rest of its row padding. The first query search would
  // reject fails the whole batch.
  BatchResult<BatchHits> search_batch(QueryRows queries, uint64_t k, std::optional<uint64_t> ef,
                                      size_t threads) const;
  // search_batch among the live ids in `allowed` alone (other ids are
  // skipped, repeats count once); the table keeps the width min(k, size()).
  // When few ids are allowed (prefers_exact_scan in filtered_search.h) the
  // rows are the exact nearest allowed vectors, found by scanning them;
  // otherwise every query walks the graph through all slots but keeps only
  // allowed ones. Rows with fewer hits are padded.
  BatchResult<BatchHits> search_batch_among(QueryRows queries, uint64_t k,
                                            std::optional<uint64_t> ef, size_t threads,
                                            std::span<const uint64_t> allowed) const;

  Result<std::vector<float>> get(uint64_t id) const;
  bool contains(uint64_t id) const;
  uint64_t size() const;        // live slots
  uint64_t tombstones() const;  // slots handed out minus live slots

  // The vectors of `ids`, in that order, copied into `out` (ids.size() * dim
  // floats) under one shared hold of graph_lock. Every id is checked first:
  // the first one not live fails with NotFound and `out` is untouched.
  Status get_batch(std::span<const uint64_t> ids, std::span<float> out) const;
  // The live ids in slot order (insertion order until compact()), skipping
  // tombstones.
  std::vector<uint64_t> ids() const;

  // --- Persistence hooks ---------------------------------------------------
  //
  // Saving: runs fn(const GraphState&) with graph_lock held shared for the
  // whole call, so the state cannot change while it is written. The state
  // holds count, entry_point, max_level, and per slot ext_ids, levels,
  // deleted, the vector (vector(slot)) and the neighbour lists
  // (neighbors.get(slot, layer), 32-bit slots in their kept order), plus
  // rng_section. Parameters come from params() and ef_search().
  template <typename Fn>
  decltype(auto) read_shared(Fn&& fn) const {
    std::shared_lock lock(graph_lock_);
    return fn(static_cast<const GraphState&>(state_));
  }

  // Loading: builds an index from a record that has passed
  // validate_graph_record (slots, levels and degrees within bounds, id_map
  // consistent with ext_ids, finite vectors, a metric). deleted[i] is 0
  // exactly when id_map maps ext_ids[i] to i. The generator is seeded from
  // `seed` and advanced by `count` draws; the RNG section is kept as given.
  static std::unique_ptr<HnswIndex> from_record(GraphRecord record);

 private:
  HnswIndex(const HnswParams& params, uint64_t ef_search, uint64_t reserve);

  // Under the lock: no id of `ids` is live or repeated, and the slots have
  // room. add_batch's and bulk_add's checks after the input's own.
  Status check_new_ids(std::span<const uint64_t> ids) const;
  // The insertion of add and upsert; the lock is held.
  void insert(uint64_t id, const float* vector);
  // Stores a batch's vectors after the last slot's, ahead of their slots,
  // and checks the stored copies as check_batch checks the caller's: the
  // caller may change its memory while the lock is held, and the index
  // keeps only finite vectors. Fails, storing nothing, like check_batch.
  // The lock is held.
  Status store_batch(std::span<const float> floats);
  // The k closest live ids to a checked query with a beam of `width` >= k,
  // in the hit order; the lock is held. Slots marked in `excluded` (one byte
  // per slot; null: the tombstones) are walked through but never hits.
  std::vector<SearchHit> nearest(const float* query, uint64_t k, uint64_t width,
                                 const uint8_t* excluded = nullptr) const;

  const HnswParams params_;
  std::atomic<uint64_t> ef_search_;
  mutable std::shared_mutex graph_lock_;  // guards state_
  GraphState state_;
};

}  // namespace lumora
