// Graph load and save: the graph file (graph_format.h) and the legacy
// record (legacy_record.h) meet in one record, HnswData, and one complete
// validation, so nothing of a file that fails any check reaches an index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "approx/graph_format.h"
#include "approx/hnsw_index.h"
#include "engine_error.h"

namespace lumora {

// Cross-field checks of a decoded record, in a fixed order; the first
// failing rule gives the CorruptFile message. With `sized_by_capacity` (a
// legacy version 1 record) the per-slot sequences are max_elements long and
// only their first `count` entries are slots.
Status validate_hnsw_data(const HnswData& data, bool sized_by_capacity);

// A decoded record that passed validate_hnsw_data. `rng` is the graph
// file's RNG section; a legacy record has none.
struct ValidatedGraph {
  HnswData data;
  std::optional<RngSection> rng;
};

// Decodes a complete file by its magic ("LMRA" or "HNSW") and validates the
// record. A valid record whose index would need far more memory than the
// file's size (one long layer-0 list among many short ones) fails as
// "graph allocation failed".
Result<ValidatedGraph> decode_graph_file(std::span<const uint8_t> file);

// Builds an index from a validated record: the generator replayed by
// `count` draws from `seed`, the RNG section kept for the next save.
std::unique_ptr<HnswIndex> build_index(ValidatedGraph graph);

// Reads the whole file at `path` (I/O failures labelled "read"), decodes,
// validates and builds a new index.
Result<std::unique_ptr<HnswIndex>> load(const std::string& path);

// Writes `index` to `path` through the atomic file replacement, holding the
// index's graph lock shared for the whole save.
Status save(const HnswIndex& index, const std::string& path);

}  // namespace lumora
