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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "atomic_file.h"
#include "engine_error.h"

namespace lumora {

// Ids and floats are written from, and searched in, host memory as they are.
static_assert(std::endian::native == std::endian::little,
              "the disk store format is little-endian and is used in place");

inline constexpr size_t kStoreHeaderSize = 32;
inline constexpr uint32_t kStoreVersion = 1;

// What a valid header declares; the sections follow at the offsets below.
struct StoreLayout {
  uint64_t dimension = 0;
  uint64_t count = 0;
  uint8_t metric_code = 0;

  uint64_t ids_offset() const { return kStoreHeaderSize; }
  uint64_t vectors_offset() const { return kStoreHeaderSize + 8 * count; }
};

// Writes a complete store: the header, then `ids` in order, then `values`
// (count x dimension floats, row-major). The caller guarantees the contents
// are valid: unique ids, finite values, dimension >= 1.
std::expected<void, SystemError> write_store(ByteSink& sink, uint64_t dimension,
                                             uint8_t metric_code, std::span<const uint64_t> ids,
                                             std::span<const float> values);

// Checks a whole file's header, section sizes and stored values, returning
// the first failure as CorruptFile. `file` must start on an 8-byte boundary
// (a mapping starts on a page). Duplicate ids are found by the reader, which
// needs its id map for that anyway.
Result<StoreLayout> validate_store(std::span<const std::byte> file);

}  // namespace lumora
