#include "disk/store_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "exact_scan.h"
#include "input_checks.h"
#include "internal_fault.h"
#include "row_gather.h"

namespace lumora {

namespace {

// A regular file is mapped whole once its size agrees with the header.
Result<MappedFile> map_regular(const UniqueFd& fd, uint64_t size, const StoreLayout& layout) {
  if (Status length = check_store_length(layout, size); !length) {
    return fail(std::move(length.error()));
  }
  return MappedFile::map(fd, size);
}

// A stream (FIFO, device) has no size to trust: it is read no further than
// the header declares, plus one byte that would show it running on.
Result<MappedFile> read_stream(const UniqueFd& fd, std::span<const std::byte> header,
                               const StoreLayout& layout) {
  bool more;
  Result<MappedFile> bytes = MappedFile::read_stream(fd, header, layout.file_length(), &more);
  if (!bytes) return bytes;
  const uint64_t seen = bytes->bytes().size() + (more ? 1 : 0);
  if (Status length = check_store_length(layout, seen); !length) {
    return fail(std::move(length.error()));
  }
  return bytes;
}

// Brings the file's bytes in header first, so a bad header costs no more
// than 32 bytes read, then checks every stored value, taking each row's
// cosine norm into `cosine_norms` for a COSINE store.
Result<MappedFile> bring_in(const UniqueFd& fd, const FileKind& kind, StoreLayout* layout,
                            std::vector<float>* cosine_norms) {
  std::array<std::byte, kStoreHeaderSize> header;
  Result<size_t> got = read_fully(fd, header.data(), header.size(), "read");
  if (!got) return fail(std::move(got.error()));
  Result<StoreLayout> valid = read_store_header(std::span(header).first(*got));
  if (!valid) return fail(std::move(valid.error()));
  Result<MappedFile> bytes =
      kind.regular ? map_regular(fd, kind.size, *valid) : read_stream(fd, header, *valid);
  if (!bytes) return bytes;
  float* norms = nullptr;
  if (valid->metric == Metric::kCosine) {
    // At most one float per 4 stored bytes: the file holds every row.
    cosine_norms->resize(valid->count);
    norms = cosine_norms->data();
  }
  if (Status values = check_store_values(*valid, bytes->bytes(), norms); !values) {
    return fail(std::move(values.error()));
  }
  *layout = *valid;
  return bytes;
}

}  // namespace

Result<StoreReader> StoreReader::open(const std::string& path) {
  // The descriptor is only needed to bring the file's bytes in; it is closed
  // when this function returns, whatever the outcome.
  Result<UniqueFd> fd = open_for_reading(path, "open");
  if (!fd) return fail(std::move(fd.error()));
  Result<FileKind> kind = kind_of(*fd, "mmap");
  if (!kind) return fail(std::move(kind.error()));
  // Opening a directory for reading succeeds; it is refused here, as an
  // open failure.
  if (kind->directory) return fail(EngineError::from_io("open", SystemError::from_errno(EISDIR)));
  StoreLayout layout;
  std::vector<float> cosine_norms;
  Result<MappedFile> bytes = bring_in(*fd, *kind, &layout, &cosine_norms);
  if (!bytes) return fail(std::move(bytes.error()));

  StoreReader reader(std::move(*bytes), layout, std::move(cosine_norms));
  if (Status indexed = reader.index_ids(); !indexed) return fail(std::move(indexed.error()));
  return reader;
}

StoreReader::StoreReader(MappedFile mapping, const StoreLayout& layout,
                         std::vector<float> cosine_norms)
    : mapping_(std::move(mapping)), layout_(layout), cosine_norms_(std::move(cosine_norms)) {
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
      return fail(corrupt("duplicate vector id"));
    }
  }
  return {};
}

StoredRows StoreReader::stored_rows() const {
  return {vectors_, ids_, layout_.count, layout_.dimension,
          cosine_norms_.empty() ? nullptr : cosine_norms_.data()};
}

Result<std::vector<SearchHit>> StoreReader::search(std::span<const float> query,
                                                   uint64_t k) const {
  const uint64_t dimension = layout_.dimension;
  if (Status valid = check_query(dimension, query, k); !valid) {
    return fail(std::move(valid.error()));
  }

  // The same scan as the in-memory exact index, reading the mapped rows in
  // place. A store of dimension 0 has no rows to scan.
  if (layout_.count == 0) return std::vector<SearchHit>{};
  return scan_nearest(stored_rows(), query.data(), layout_.metric, k);
}

BatchResult<BatchHits> StoreReader::search_batch(QueryRows queries, uint64_t k,
                                                 size_t threads) const {
  if (std::optional<RowError> bad = check_queries(queries, layout_.dimension, k)) {
    return std::unexpected(*bad);
  }
  if (layout_.count == 0) return BatchHits(queries.size(), 0);
  return scan_nearest_batch(stored_rows(), queries, layout_.metric, k, batch_threads(threads));
}

BatchResult<BatchHits> StoreReader::search_batch_among(QueryRows queries, uint64_t k,
                                                       size_t threads,
                                                       std::span<const uint64_t> allowed) const {
  if (std::optional<RowError> bad = check_queries(queries, layout_.dimension, k)) {
    return std::unexpected(*bad);
  }
  if (layout_.count == 0) return BatchHits(queries.size(), 0);
  const PickedRows picked = pick_rows(stored_rows(), rows_by_id_, allowed);
  return scan_nearest_batch(picked, queries, layout_.metric, k, std::min(k, layout_.count),
                            batch_threads(threads));
}

Result<std::vector<float>> StoreReader::get(uint64_t id) const {
  const uint64_t* index = rows_by_id_.find(id);
  if (index == nullptr) return fail(EngineError::not_found(id));
  check_invariant(*index < layout_.count, "an id map entry points past the last row");
  const float* vector = vectors_ + *index * layout_.dimension;
  return std::vector<float>(vector, vector + layout_.dimension);
}

Status StoreReader::get_batch(std::span<const uint64_t> ids, std::span<float> out) const {
  const uint64_t dimension = layout_.dimension;
  return gather_rows(ids, dimension, out, [&](uint64_t id) -> const float* {
    const uint64_t* index = rows_by_id_.find(id);
    return index == nullptr ? nullptr : vectors_ + *index * dimension;
  });
}

}  // namespace lumora
