// StoreReader: exact search over a memory-mapped disk store file.
//
// Open brings the file in and validates it (store_file.h: a regular file is
// mapped read-only, a FIFO or device read no further than its header
// declares; a COSINE store keeps each row's cosine norm, taken in that pass),
// and builds the id-to-row map. Afterwards the reader is
// immutable: searches, lookups and membership tests read the mapped rows in
// place, need no lock, and may run from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "batch_search.h"
#include "engine_error.h"
#include "exact_scan.h"
#include "id_map.h"
#include "metric.h"
#include "ranking.h"
#include "store_file.h"

namespace lumora {

class StoreReader {
 public:
  // Fails with FileNotFound / Io ("open", "mmap", "read") or CorruptFile;
  // a directory fails as an open error. Nothing
  // survives a failed open: no mapping, no descriptor.
  static Result<StoreReader> open(const std::string& path);

  // The best min(k, size()) rows in the hit order. Checks the query length,
  // then its finiteness, then k > 0.
  Result<std::vector<SearchHit>> search(std::span<const float> query, uint64_t k) const;
  // search for every query, on up to `threads` threads (0: every usable
  // processor). Row q of the table (width min(k, size())) is what
  // search(queries[q], k) returns; the first query search would reject
  // fails the whole batch.
  BatchResult<BatchHits> search_batch(QueryRows queries, uint64_t k, size_t threads) const;
  // search_batch among the rows whose ids are in `allowed` alone (ids not
  // stored are skipped, repeats count once): row q holds the min(k, m) hits
  // a store of just those m rows would give, padded to the width
  // min(k, size()) of an unfiltered batch. Only those rows are read.
  BatchResult<BatchHits> search_batch_among(QueryRows queries, uint64_t k, size_t threads,
                                            std::span<const uint64_t> allowed) const;
  // A copy of the stored row, or NotFound.
  Result<std::vector<float>> get(uint64_t id) const;
  bool contains(uint64_t id) const { return rows_by_id_.contains(id); }
  // The rows of `ids`, in that order, copied into `out` (ids.size() *
  // dimension() floats). Every id is checked first: the first one not stored
  // fails with NotFound and `out` is untouched.
  Status get_batch(std::span<const uint64_t> ids, std::span<float> out) const;
  // The stored ids in file order.
  std::vector<uint64_t> ids() const { return {ids_, ids_ + file_.layout.count}; }

  uint64_t size() const { return file_.layout.count; }
  uint64_t dimension() const { return file_.layout.dimension; }
  Metric metric() const { return file_.layout.metric; }

 private:
  explicit StoreReader(StoreFile file);
  // The rows as the scans see them.
  StoredRows stored_rows() const;

  // The file's bytes (mapped, or a stream's own buffer), its header fields
  // and, for COSINE, each row's cosine norm, taken while open validated it.
  StoreFile file_;
  // Both point into the file's bytes, which do not move when the reader
  // does.
  const uint64_t* ids_;
  const float* vectors_;
  IdMap<uint64_t> rows_by_id_;
};

}  // namespace lumora
