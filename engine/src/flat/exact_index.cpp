/*
 * Keeps vectors in dense rows and answers searches by scanning them. Row r is spread over parallel
 * arrays, its id in ids_, its values in data_ and, where keeps_norms() holds, its norm in norms_,
 * while rows_by_id_ leads from an id back to r; each change must leave all of them in step. Adding
 * appends at the end and removing fills the gap with the last row, so the scans never meet a hole.
 * Readers share lock_, and add, add_batch and remove hold it alone.
 */
#include "flat/exact_index.h"

#include <algorithm>
#include <mutex>

#include "exact_scan.h"
#include "input_checks.h"
#include "internal_fault.h"
#include "row_gather.h"

namespace lumora {

Result<std::unique_ptr<ExactIndex>> ExactIndex::create(uint64_t dim, Metric metric) {
  if (Status valid = check_dimension(dim); !valid) return fail(std::move(valid.error()));
  return std::unique_ptr<ExactIndex>(new ExactIndex(dim, metric));
}

Result<std::unique_ptr<ExactIndex>> ExactIndex::from_store(const StoreFile& file) {
  Result<std::unique_ptr<ExactIndex>> index = create(file.layout.dimension, file.layout.metric);
  if (!index) return index;
  // No lock is taken: nobody else can reach the index until it is returned, and a failure below
  // drops it half filled.
  ExactIndex& rows = **index;
  // The id check is the format's last; the rows go in after it.
  if (Status unique = index_store_ids(file, rows.rows_by_id_); !unique) {
    return fail(std::move(unique.error()));
  }
  const uint64_t count = file.layout.count;
  rows.ids_.assign(file.ids(), file.ids() + count);
  rows.data_.assign(file.values(), file.values() + count * rows.dim_);
  // These rows bypass take_row, so no norm is computed here; the file must bring one per row
  // wherever keeps_norms() holds.
  rows.norms_.assign(file.cosine_norms.begin(), file.cosine_norms.end());
  return index;
}

Result<std::unique_ptr<ExactIndex>> ExactIndex::load(const std::string& path) {
  Result<StoreFile> file = read_store_file(path);
  if (!file) return fail(std::move(file.error()));
  return from_store(*file);
}

Status ExactIndex::save(const std::string& path) const {
  // Held until the write ends, so ids_ and data_ describe the same rows; searches go on meanwhile,
  // changes wait.
  std::shared_lock guard(lock_);
  return save_store(path, dim_, metric_, ids_, data_);
}

std::expected<void, SystemError> ExactIndex::encode(ByteSink& sink) const {
  std::shared_lock guard(lock_);
  return write_store(sink, dim_, metric_, ids_, data_);
}

// The caller holds lock_ alone. Reserving before the first append means the vectors need no
// allocation halfway through a row, which could leave them at different lengths.
void ExactIndex::reserve_rows(uint64_t extra) {
  const uint64_t wanted = rows() + extra;
  if (wanted > ids_.capacity()) {
    // Geometric growth keeps repeated single adds amortised O(dim).
    const uint64_t grown = std::max<uint64_t>(wanted, 2 * ids_.capacity());
    ids_.reserve(grown);
    data_.reserve(grown * dim_);
    if (keeps_norms()) norms_.reserve(grown);
  }
  // Room in ids_ does not prove room in the others: an earlier call may have grown ids_ and then
  // failed to allocate the rest.
  if (data_.capacity() < wanted * dim_) data_.reserve(wanted * dim_);
  if (keeps_norms() && norms_.capacity() < wanted) norms_.reserve(wanted);
  rows_by_id_.reserve(wanted);
}

void ExactIndex::append_row(uint64_t id, const float* values) {
  data_.insert(data_.end(), values, values + dim_);
  take_row(id);
}

// Expects the row's values in data_ already. They are found by row number, not from the end of
// data_, because add_batch copies all its rows in before the first call.
void ExactIndex::take_row(uint64_t id) {
  // Read before ids_ grows: with 5 rows stored, the new one is row 5.
  const uint64_t row = rows();
  ids_.push_back(id);
  if (keeps_norms()) norms_.push_back(cosine_norm(data_.data() + row * dim_, dim_));
  const bool inserted = rows_by_id_.insert(id, row);
  check_invariant(inserted, "exact index: appended an id that is already stored");
}

Status ExactIndex::add(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(dim_, vector); !valid) return valid;
  std::unique_lock guard(lock_);
  // Tested under the same exclusive lock as the insertion, or two threads adding one id could both
  // pass.
  if (rows_by_id_.contains(id)) return fail(EngineError::duplicate_id(id));
  reserve_rows(1);
  append_row(id, vector.data());
  return {};
}

Status ExactIndex::add_batch(std::span<const uint64_t> ids, std::span<const float> values) {
  if (Status valid = check_batch(dim_, ids, values); !valid) return valid;
  std::unique_lock guard(lock_);
  const auto stored = [this](uint64_t id) { return rows_by_id_.contains(id); };
  if (Status fresh = check_new_ids(ids, stored); !fresh) return fresh;
  reserve_rows(ids.size());
  // The rows are copied first and checked where they are kept: `values`
  // may be memory the caller's other threads write to meanwhile.
  const uint64_t first = data_.size();
  data_.insert(data_.end(), values.begin(), values.end());
  if (Status finite = check_batch(dim_, ids, {data_.data() + first, values.size()}); !finite) {
    // Only data_ has grown so far, so cutting it back undoes the whole batch.
    data_.resize(first);
    return finite;
  }
  for (const uint64_t id : ids) take_row(id);
  return {};
}

// Moves one row at most, whatever the index's size. Removing row 1 of 5 copies row 4 into its
// place, points that id's map entry at 1 and leaves 4 rows, so row order need not be the order of
// insertion.
Status ExactIndex::remove(uint64_t id) {
  std::unique_lock guard(lock_);
  uint64_t row;
  if (!rows_by_id_.erase(id, &row)) return fail(EngineError::not_found(id));
  const uint64_t last = rows() - 1;
  check_invariant(row <= last, "exact index: id maps past the last row");
  // The last row needs no move, and its id has already left the map, so the lookup below would
  // fail.
  if (row != last) {
    ids_[row] = ids_[last];
    std::copy_n(data_.begin() + last * dim_, dim_, data_.begin() + row * dim_);
    if (keeps_norms()) norms_[row] = norms_[last];
    // ids_[row] is the moved row's id by now.
    uint64_t* moved = rows_by_id_.find(ids_[row]);
    check_invariant(moved != nullptr, "exact index: last row has no map entry");
    *moved = row;
  }
  ids_.pop_back();
  data_.resize(last * dim_);
  if (keeps_norms()) norms_.pop_back();
  return {};
}

Result<std::vector<float>> ExactIndex::get(uint64_t id) const {
  std::shared_lock guard(lock_);
  const uint64_t* row = rows_by_id_.find(id);
  if (row == nullptr) return fail(EngineError::not_found(id));
  const float* begin = data_.data() + *row * dim_;
  // Returned as a copy, since a later add may reallocate data_ and a remove may overwrite the row.
  return std::vector<float>(begin, begin + dim_);
}

bool ExactIndex::contains(uint64_t id) const {
  std::shared_lock guard(lock_);
  return rows_by_id_.contains(id);
}

Status ExactIndex::get_batch(std::span<const uint64_t> ids, std::span<float> out) const {
  std::shared_lock guard(lock_);
  // The lambda hands out pointers into data_, so the lock must outlast the gathering.
  return gather_rows(ids, dim_, out, [this](uint64_t id) -> const float* {
    const uint64_t* row = rows_by_id_.find(id);
    return row == nullptr ? nullptr : data_.data() + *row * dim_;
  });
}

std::vector<uint64_t> ExactIndex::ids() const {
  std::shared_lock guard(lock_);
  return ids_;
}

uint64_t ExactIndex::size() const {
  std::shared_lock guard(lock_);
  return rows();
}

// Takes no lock and copies nothing: the caller must hold lock_ for as long as it uses the result.
StoredRows ExactIndex::stored_rows() const {
  return {data_.data(), ids_.data(), rows(), dim_, keeps_norms() ? norms_.data() : nullptr};
}

Result<std::vector<SearchHit>> ExactIndex::search(std::span<const float> query,
                                                  uint64_t k) const {
  if (Status valid = check_query(dim_, query, k); !valid) return fail(std::move(valid.error()));
  std::shared_lock guard(lock_);
  return scan_nearest(stored_rows(), query.data(), metric_, k);
}

BatchResult<BatchHits> ExactIndex::search_batch(QueryRows queries, uint64_t k,
                                                size_t threads) const {
  if (std::optional<RowError> bad = check_queries(queries, dim_, k)) return std::unexpected(*bad);
  const size_t workers = batch_threads(threads);
  // One lock spans the batch, so all its queries see the same rows.
  std::shared_lock guard(lock_);
  return scan_nearest_batch(stored_rows(), queries, metric_, k, workers);
}

BatchResult<BatchHits> ExactIndex::search_batch_among(QueryRows queries, uint64_t k,
                                                      size_t threads,
                                                      std::span<const uint64_t> allowed) const {
  if (std::optional<RowError> bad = check_queries(queries, dim_, k)) return std::unexpected(*bad);
  const size_t workers = batch_threads(threads);
  std::shared_lock guard(lock_);
  // The picked rows still point into data_, so they are scanned under this same lock.
  const PickedRows picked = pick_rows(stored_rows(), rows_by_id_, allowed);
  // The width follows the stored rows, not the allowed ones: k = 10 with 1000 rows stored and 3
  // allowed gives 10 columns, 3 hits and 7 of padding per query.
  return scan_nearest_batch(picked, queries, metric_, k, std::min(k, rows()), workers);
}

}  // namespace lumora
