// The legacy graph record: "HNSW", a u32 version (1 or 2), then the fields
// of GraphRecord in declaration order (up to the id map), little-endian and fixed-width. Sequences
// and maps are a u64 count followed by their elements; an optional value is
// a presence byte (0 or 1) followed by the value when present.
//
// Version 1 records size every per-slot sequence by max_elements, version 2
// by count. The format is read only; saving writes the current graph file.
#pragma once

#include <cstdint>
#include <span>

#include "approx/graph_record.h"
#include "coding.h"
#include "engine_error.h"

namespace lumora {

inline constexpr char kLegacyMagic[4] = {'H', 'N', 'S', 'W'};

// The fixed fields before the first sequence, with the entry point present.
inline constexpr size_t kLegacyFixedSize = 105;

// The most bytes a record with these fixed fields needs (see the .cpp for
// what is assumed), or "unsupported version". `prefix` holds at least kLegacyFixedSize bytes and
// starts with "HNSW".
Result<uint64_t> legacy_record_limit(std::span<const uint8_t> prefix);

// Decodes a legacy record file: fails as "file too small for header" below
// 8 bytes and as "invalid magic" without "HNSW". Bytes after the id map are
// ignored, and a reader is read no further than the id map.
Result<GraphRecord> read_legacy_record(std::span<const uint8_t> file);
Result<GraphRecord> read_legacy_record(ByteReader& file);

}  // namespace lumora
