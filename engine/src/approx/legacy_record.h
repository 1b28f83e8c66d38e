// The legacy graph record: "HNSW", a u32 version (1 or 2), then the fields
// of HnswData in declaration order, little-endian and fixed-width. Sequences
// and maps are a u64 count followed by their elements; an optional value is
// a presence byte (0 or 1) followed by the value when present.
//
// Version 1 records size every per-slot sequence by max_elements, version 2
// by count. The format is read only; saving writes the current graph file.
#pragma once

#include <cstdint>
#include <span>

#include "approx/graph_format.h"
#include "engine_error.h"

namespace lumora {

struct LegacyRecord {
  HnswData data;
  uint32_t version;
};

// Decodes a legacy record file: at least 8 bytes, starting with "HNSW".
// Bytes after the id map are ignored.
Result<LegacyRecord> read_legacy_record(std::span<const uint8_t> file);

}  // namespace lumora
