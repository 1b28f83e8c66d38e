/*
 * Serves exact searches and id lookups from the bytes of an opened store file. Opening validates
 * the file, builds the reader around it and then indexes the ids, so a reader is handed out only
 * once its map is complete. Searches check their input, answer an empty store directly and
 * otherwise pass a view of the rows to the scan functions. Lookups turn an id into a row number
 * through the map and find the row by pointer arithmetic.
 */
#include "disk/store_reader.h"

#include <algorithm>

#include "exact_scan.h"
#include "input_checks.h"
#include "internal_fault.h"
#include "row_gather.h"

namespace lumora {

Result<StoreReader> StoreReader::open(const std::string& path) {
  Result<StoreFile> file = read_store_file(path);
  if (!file) return fail(std::move(file.error()));
  StoreReader reader(std::move(*file));
  // Indexing runs on the reader's own file and map, and is where a repeated id makes the open
  // fail.
  if (Status indexed = index_store_ids(reader.file_, reader.rows_by_id_); !indexed) {
    return fail(std::move(indexed.error()));
  }
  return reader;
}

// The pointers come from the member, not the moved-from parameter. This relies on file_ being
// declared before ids_ and vectors_, as members are initialised in declaration order.
StoreReader::StoreReader(StoreFile file)
    : file_(std::move(file)), ids_(file_.ids()), vectors_(file_.values()) {}

StoredRows StoreReader::stored_rows() const {
  // A null norm pointer tells the scans that no stored norms exist.
  return {vectors_, ids_, file_.layout.count, file_.layout.dimension,
          file_.cosine_norms.empty() ? nullptr : file_.cosine_norms.data()};
}

Result<std::vector<SearchHit>> StoreReader::search(std::span<const float> query,
                                                   uint64_t k) const {
  const uint64_t dimension = file_.layout.dimension;
  // Runs before the empty-store return, so a bad query is rejected even when there is nothing to
  // scan.
  if (Status valid = check_query(dimension, query, k); !valid) {
    return fail(std::move(valid.error()));
  }

  // The same scan as the in-memory exact index, reading the mapped rows in
  // place. A store of dimension 0 has no rows to scan.
  if (file_.layout.count == 0) return std::vector<SearchHit>{};
  return scan_nearest(stored_rows(), query.data(), file_.layout.metric, k);
}

BatchResult<BatchHits> StoreReader::search_batch(QueryRows queries, uint64_t k,
                                                 size_t threads) const {
  if (std::optional<RowError> bad = check_queries(queries, file_.layout.dimension, k)) {
    return std::unexpected(*bad);
  }
  // The table still has one row per query, each of width 0.
  if (file_.layout.count == 0) return BatchHits(queries.size(), 0);
  return scan_nearest_batch(stored_rows(), queries, file_.layout.metric, k, batch_threads(threads));
}

BatchResult<BatchHits> StoreReader::search_batch_among(QueryRows queries, uint64_t k,
                                                       size_t threads,
                                                       std::span<const uint64_t> allowed) const {
  if (std::optional<RowError> bad = check_queries(queries, file_.layout.dimension, k)) {
    return std::unexpected(*bad);
  }
  if (file_.layout.count == 0) return BatchHits(queries.size(), 0);
  const PickedRows picked = pick_rows(stored_rows(), rows_by_id_, allowed);
  // The width follows the whole store, not the picked rows: with k = 5, 100 stored rows and 2
  // picked, each table row is 5 wide and holds 2 hits plus padding.
  return scan_nearest_batch(picked, queries, file_.layout.metric, k,
                            std::min(k, file_.layout.count), batch_threads(threads));
}

Result<std::vector<float>> StoreReader::get(uint64_t id) const {
  const uint64_t* index = rows_by_id_.find(id);
  if (index == nullptr) return fail(EngineError::not_found(id));
  check_invariant(*index < file_.layout.count, "an id map entry points past the last row");
  // Rows lie back to back, so row 3 at dimension 4 starts 12 floats in.
  const float* vector = vectors_ + *index * file_.layout.dimension;
  return std::vector<float>(vector, vector + file_.layout.dimension);
}

Status StoreReader::get_batch(std::span<const uint64_t> ids, std::span<float> out) const {
  const uint64_t dimension = file_.layout.dimension;
  // The callback maps an id to its row in the file, with nullptr standing for an id that is not
  // stored.
  return gather_rows(ids, dimension, out, [&](uint64_t id) -> const float* {
    const uint64_t* index = rows_by_id_.find(id);
    return index == nullptr ? nullptr : vectors_ + *index * dimension;
  });
}

}  // namespace lumora
