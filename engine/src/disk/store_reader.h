// StoreReader: exact search over a memory-mapped disk store file.
//
// Open maps the whole file read-only (a FIFO or device is read instead, no
// further than its header declares), validates every header field and every
// stored value once (a COSINE store keeps each row's cosine norm, taken in
// that pass), and builds the id-to-row map. Afterwards the reader is
// immutable: searches, lookups and membership tests read the mapped rows in
// place, need no lock, and may run from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "batch_search.h"
#include "disk/mapped_file.h"
#include "disk/store_format.h"
#include "engine_error.h"
#include "exact_scan.h"
#include "id_map.h"
#include "metric.h"
#include "ranking.h"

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
  std::vector<uint64_t> ids() const { return {ids_, ids_ + layout_.count}; }

  uint64_t size() const { return layout_.count; }
  uint64_t dimension() const { return layout_.dimension; }
  Metric metric() const { return layout_.metric; }

 private:
  StoreReader(MappedFile mapping, const StoreLayout& layout, std::vector<float> cosine_norms);
  // The rows as the scans see them.
  StoredRows stored_rows() const;

  // Inserts every row's id in row order; a repeated id is a corrupt file.
  Status index_ids();

  MappedFile mapping_;
  StoreLayout layout_;
  // Both point into mapping_, which does not move when the reader does.
  const uint64_t* ids_;
  const float* vectors_;
  // For COSINE, cosine_norm of each row, taken while open validated it
  // (4 bytes a row); empty for the other metrics.
  std::vector<float> cosine_norms_;
  IdMap<uint64_t> rows_by_id_;
};

}  // namespace lumora
