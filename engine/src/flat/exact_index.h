// ExactIndex: a thread-safe in-memory store of fixed-dimension float32
// vectors keyed by caller-chosen 64-bit ids, searched by scanning every row.
//
// Invariants (hold whenever `lock_` is free):
//   n = ids_.size() = data_.size() / dim_ = rows_by_id_.size();
//   rows_by_id_[ids_[r]] == r for every row r, so ids are unique;
//   every stored float is finite;
//   for COSINE, norms_[r] = cosine_norm(row r) and norms_.size() = n;
//   for the other metrics norms_ is empty.
// Row numbers are private: removal moves the last row into the hole, and
// results are ranked by distance and id, never by row.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "batch_search.h"
#include "engine_error.h"
#include "exact_scan.h"
#include "huge_pages.h"
#include "id_map.h"
#include "metric.h"
#include "ranking.h"
#include "store_file.h"

namespace lumora {

class ExactIndex {
 public:
  // Fails with ZeroDimension for dim 0 and InvalidParameter for dim >= 2^62.
  // The index lives behind a pointer because its lock cannot move.
  static Result<std::unique_ptr<ExactIndex>> create(uint64_t dim, Metric metric);

  // An index holding the rows of a store file (store_file.h) in file order,
  // after every check the disk index makes, with the same messages; a store
  // of dimension 0 fails as create(0, ...) does.
  static Result<std::unique_ptr<ExactIndex>> from_store(const StoreFile& file);
  // read_store_file(path), then from_store.
  static Result<std::unique_ptr<ExactIndex>> load(const std::string& path);

  ExactIndex(const ExactIndex&) = delete;
  ExactIndex& operator=(const ExactIndex&) = delete;

  // Fixed at construction; read without the lock.
  uint64_t dim() const { return dim_; }
  Metric metric() const { return metric_; }

  // Never overwrites: a stored id fails with DuplicateId.
  Status add(uint64_t id, std::span<const float> vector);
  // `values` holds the rows back to back. All or nothing. `values` is read
  // with the lock held and the copies it keeps are checked again, so it may
  // be memory the caller's other threads write to.
  Status add_batch(std::span<const uint64_t> ids, std::span<const float> values);
  Status remove(uint64_t id);

  // A copy of the stored row, or NotFound.
  Result<std::vector<float>> get(uint64_t id) const;
  bool contains(uint64_t id) const;
  uint64_t size() const;

  // The rows of `ids`, in that order, copied into `out` (ids.size() * dim()
  // floats) under one shared hold of the lock. Every id is checked first:
  // the first one not stored fails with NotFound and `out` is untouched.
  Status get_batch(std::span<const uint64_t> ids, std::span<float> out) const;
  // The stored ids in row order. Rows are not stable: removal moves the last
  // row into the gap.
  std::vector<uint64_t> ids() const;

  // Writes the rows as a store file in row order (the bytes a StoreBuilder
  // given the same rows in that order writes) through the atomic file
  // replacement, holding the lock shared for the whole save.
  Status save(const std::string& path) const;
  // The same bytes into `sink`, under one shared hold of the lock.
  std::expected<void, SystemError> encode(ByteSink& sink) const;

  // The min(k, n) nearest rows in the hit order.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k) const;
  // search for every query, on up to `threads` threads (0: every usable
  // processor), under one shared hold of the lock. Row q of the table (width
  // min(k, n)) is what search(queries[q], k) returns. The first query that
  // search would reject fails the whole batch.
  BatchResult<BatchHits> search_batch(QueryRows queries, uint64_t k, size_t threads) const;
  // search_batch among the stored rows whose ids are in `allowed` alone (ids
  // not stored are skipped, repeats count once): row q holds the min(k, m)
  // hits an index of just those m rows would give, padded to the width
  // min(k, n) of an unfiltered batch. Only those rows are read.
  BatchResult<BatchHits> search_batch_among(QueryRows queries, uint64_t k, size_t threads,
                                            std::span<const uint64_t> allowed) const;

 private:
  ExactIndex(uint64_t dim, Metric metric) : dim_(dim), metric_(metric) {}

  uint64_t rows() const { return ids_.size(); }
  // Grows every container for `extra` more rows, so the appends that follow
  // cannot fail half-way. Throws std::bad_alloc before anything changed.
  void reserve_rows(uint64_t extra);
  void append_row(uint64_t id, const float* values);
  // append_row for a row whose values are already at the end of data_.
  void take_row(uint64_t id);
  bool keeps_norms() const { return metric_ == Metric::kCosine; }
  // The rows as the scans see them.
  StoredRows stored_rows() const;

  const uint64_t dim_;
  mutable std::shared_mutex lock_;  // guards ids_, data_, norms_, rows_by_id_
  std::vector<uint64_t> ids_;       // the id of each row, in row order
  // Every query reads all of both end to end: huge pages spare the scan a
  // TLB miss every 4 KiB.
  std::vector<float, HugePageAllocator<float>> data_;   // row r at [r * dim_, (r + 1) * dim_)
  std::vector<float, HugePageAllocator<float>> norms_;  // COSINE only: each row's cosine norm
  IdMap<uint64_t> rows_by_id_;      // id -> row
  const Metric metric_;
};

}  // namespace lumora
