#include "disk/store_reader.h"

#include "flat/exact_scan.h"
#include "internal_fault.h"

namespace lumora {

Result<StoreReader> StoreReader::open(const std::string& path) {
  // The descriptor is only needed to create the mapping; it is closed when
  // this function returns, whatever the outcome.
  Result<UniqueFd> fd = open_for_reading(path);
  if (!fd) return fail(std::move(fd.error()));
  Result<MappedFile> mapping = MappedFile::map(*fd);
  if (!mapping) return fail(std::move(mapping.error()));
  Result<StoreLayout> layout = validate_store(mapping->bytes());
  if (!layout) return fail(std::move(layout.error()));

  StoreReader reader(std::move(*mapping), *layout);
  if (Status indexed = reader.index_ids(); !indexed) return fail(std::move(indexed.error()));
  return reader;
}

StoreReader::StoreReader(MappedFile mapping, const StoreLayout& layout)
    : mapping_(std::move(mapping)), layout_(layout) {
  // Validation proved the sections lie inside the mapping at these offsets,
  // at their natural alignment.
  const std::byte* base = mapping_.bytes().data();
  ids_ = reinterpret_cast<const uint64_t*>(base + layout_.ids_offset());
  vectors_ = reinterpret_cast<const float*>(base + layout_.vectors_offset());
}

Status StoreReader::index_ids() {
  // Sized once up front: the count is bounded by the validated file length.
  rows_by_id_.reserve(layout_.count);
  for (uint64_t index = 0; index < layout_.count; ++index) {
    if (!rows_by_id_.insert(ids_[index], index)) {
      return fail(EngineError::corrupt_file("duplicate vector id"));
    }
  }
  return {};
}

Result<std::vector<SearchHit>> StoreReader::search(std::span<const float> query,
                                                   uint64_t k) const {
  const uint64_t dimension = layout_.dimension;
  if (query.size() != dimension) {
    return fail(EngineError::dimension_mismatch(dimension, query.size()));
  }
  if (!all_finite(query.data(), query.size())) return fail(EngineError::non_finite("query"));
  if (k == 0) return fail(EngineError::invalid_k());

  // The same scan as the in-memory exact index, reading the mapped rows in
  // place. A store of dimension 0 has no rows to scan.
  if (layout_.count == 0) return std::vector<SearchHit>{};
  return scan_nearest({vectors_, ids_, layout_.count, dimension}, query.data(),
                      layout_.metric_code, k);
}

BatchResult<BatchHits> StoreReader::search_batch(QueryRows queries, uint64_t k,
                                                 size_t threads) const {
  if (std::optional<RowError> bad = check_queries(queries, layout_.dimension, k)) {
    return std::unexpected(*bad);
  }
  if (layout_.count == 0) return BatchHits(queries.size(), 0);
  return scan_nearest_batch({vectors_, ids_, layout_.count, layout_.dimension}, queries,
                            layout_.metric_code, k, batch_threads(threads));
}

Result<std::vector<float>> StoreReader::get(uint64_t id) const {
  const uint64_t* index = rows_by_id_.find(id);
  if (index == nullptr) return fail(EngineError::not_found(id));
  check_invariant(*index < layout_.count, "an id map entry points past the last row");
  const float* vector = vectors_ + *index * layout_.dimension;
  return std::vector<float>(vector, vector + layout_.dimension);
}

}  // namespace lumora
