// A store file (store_format.h) brought into memory and validated, for
// either index that reads one: the disk index searches the bytes in place,
// the flat index copies the rows out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine_error.h"
#include "id_map.h"
#include "mapped_file.h"
#include "store_format.h"

namespace lumora {

struct StoreFile {
  MappedFile bytes;  // the whole file, 8-byte aligned
  StoreLayout layout;
  // For COSINE, cosine_norm of each row, taken while the values were
  // checked; empty for the other metrics.
  std::vector<float> cosine_norms;

  // Both sections lie inside `bytes` at their natural alignment once the
  // file passed its checks.
  const uint64_t* ids() const {
    return reinterpret_cast<const uint64_t*>(bytes.bytes().data() + layout.ids_offset());
  }
  const float* values() const {
    return reinterpret_cast<const float*>(bytes.bytes().data() + layout.vectors_offset());
  }
};

// Opens `path` and runs every check of the format in its order but the last
// (the ids' uniqueness, index_store_ids): the header, read first, so a bad
// one costs 32 bytes; the length; every value. A regular file is mapped, a
// stream (FIFO, device) read no further than its header allows. Fails with
// FileNotFound / Io ("open", "mmap", "read") or CorruptFile; a directory
// fails as an open error. Nothing survives a failure: no mapping, no
// descriptor.
Result<StoreFile> read_store_file(const std::string& path);

// The same checks on a whole file's bytes held in memory. The result
// borrows `bytes` (which must outlive it) when they start on an 8-byte
// boundary, and copies them otherwise.
Result<StoreFile> read_store_bytes(std::span<const std::byte> bytes);

// Enters the id of every row in row order through `enter(id, row)`, false
// for an id already entered: a repeated id is a corrupt file, the format's
// last check.
template <typename Enter>
Status enter_store_ids(const StoreFile& file, Enter enter) {
  const uint64_t* ids = file.ids();
  for (uint64_t row = 0; row < file.layout.count; ++row) {
    if (!enter(ids[row], row)) return fail(corrupt("duplicate vector id"));
  }
  return {};
}

// enter_store_ids into an id -> row map.
Status index_store_ids(const StoreFile& file, IdMap<uint64_t>& rows);

}  // namespace lumora
