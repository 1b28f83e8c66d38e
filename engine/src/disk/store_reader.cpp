#include "disk/store_reader.h"

#include <limits>

#include "internal_fault.h"

namespace lumora {

namespace {

// How far ahead of the kernel the scan requests rows, in bytes.
constexpr size_t kPrefetchBytes = 1024;

// A distance strictly above this bound cannot enter the selection: the worst
// kept distance once the selection is full and that distance is ordinary
// (finite or +inf). Otherwise NaN, which no comparison passes, so the hit
// goes through the full hit order (-inf and NaN rank behind everything).
float entry_bound(const BoundedSelection& selection) {
  if (!selection.full()) return std::numeric_limits<float>::quiet_NaN();
  const float worst = selection.worst().distance;
  return worst == -std::numeric_limits<float>::infinity()
             ? std::numeric_limits<float>::quiet_NaN()
             : worst;
}

}  // namespace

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

  BoundedSelection selection(k);
  const DistanceFn distance = kernel_for(layout_.metric_code);
  const size_t row_bytes = dimension * sizeof(float);
  const float* vector = vectors_;
  float bound = entry_bound(selection);
  for (uint64_t index = 0; index < layout_.count; ++index, vector += dimension) {
    // Ask for the rows a little ahead while this one is compared: hardware
    // prefetchers stop at every 4 KiB boundary, which a scan crosses every
    // few rows.
    const char* ahead = reinterpret_cast<const char*>(vector) + kPrefetchBytes;
    for (size_t offset = 0; offset < row_bytes; offset += 64) __builtin_prefetch(ahead + offset);
    const float d = distance(query.data(), vector, dimension);
    if (d > bound) continue;
    selection.offer({ids_[index], d});
    bound = entry_bound(selection);
  }
  return selection.take_sorted();
}

Result<std::vector<float>> StoreReader::get(uint64_t id) const {
  const uint64_t* index = rows_by_id_.find(id);
  if (index == nullptr) return fail(EngineError::not_found(id));
  check_invariant(*index < layout_.count, "an id map entry points past the last row");
  const float* vector = vectors_ + *index * layout_.dimension;
  return std::vector<float>(vector, vector + layout_.dimension);
}

}  // namespace lumora
