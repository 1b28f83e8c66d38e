// The disk store file: a 32-byte header, an id section and a vector section.
//
//   offset 0   magic "LMRA"          offset 16  vector count n (u64)
//   offset 4   version 1 (u32)       offset 24  metric code (u32)
//   offset 8   dimension d (u64)     offset 28  reserved, 0 (u32)
//   offset 32          n ids, u64 each, id i belongs to row i
//   offset 32 + 8n     n rows of d floats each, row-major
//
// All fields are little-endian with no gaps, no trailer and no checksum. The
// 32-byte header and 8-byte ids put every id on an 8-byte and every float on a
// 4-byte boundary, so a page-aligned mapping can be searched in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "atomic_file.h"
#include "engine_error.h"
#include "metric.h"

namespace lumora {

// Ids and floats are written from, and searched in, host memory as they are:
// the host is little-endian (coding.h).

inline constexpr size_t kStoreHeaderSize = 32;
inline constexpr uint32_t kStoreVersion = 1;

// What a valid header declares; the sections follow at the offsets below.
struct StoreLayout {
  uint64_t dimension = 0;
  uint64_t count = 0;
  Metric metric = Metric::kL2;

  uint64_t ids_offset() const { return kStoreHeaderSize; }
  uint64_t vectors_offset() const { return kStoreHeaderSize + 8 * count; }
  // The whole file's length; a valid header guarantees it fits 64 bits.
  uint64_t file_length() const { return vectors_offset() + 4 * dimension * count; }
};

// Writes a complete store: the header, then `ids` in order, then `values`
// (count x dimension floats, row-major). The caller guarantees the contents
// are valid: unique ids, finite values, dimension >= 1.
std::expected<void, SystemError> write_store(ByteSink& sink, uint64_t dimension, Metric metric,
                                             std::span<const uint64_t> ids,
                                             std::span<const float> values);

// Writes a complete store to `path` (native path bytes) through the atomic
// file replacement, streamed through a buffer of 64 KiB, with the contents
// write_store takes. Every writer of store files (the builder, the flat
// index) saves through this.
Status save_store(const std::string& path, uint64_t dimension, Metric metric,
                  std::span<const uint64_t> ids, std::span<const float> values);

// The reader's checks, in order, each returning its failure as CorruptFile:
//   read_store_header   the header fields, on the first min(32, file size)
//                       bytes of the file: a reader learns from them how
//                       many bytes to look at before it reads any more;
//   check_store_length  the file's length against the header's;
//   check_store_values  every stored value finite.
// The uniqueness of ids needs the reader's id map and is left to it.
Result<StoreLayout> read_store_header(std::span<const std::byte> header);
Status check_store_length(const StoreLayout& layout, uint64_t file_size);
// `file` is the whole file, starting on an 8-byte boundary (a mapping starts
// on a page), and has passed the two checks above. When `cosine_norms` is
// not null it receives layout.count values, cosine_norm of each row, computed
// in the same pass while the row is in cache; its contents are unspecified
// when the check fails.
Status check_store_values(const StoreLayout& layout, std::span<const std::byte> file,
                          float* cosine_norms = nullptr);

}  // namespace lumora
