// GraphRecord: a graph index as a file holds it.
//
// Both file formats (graph_format.h, legacy_record.h) decode into this one
// record; persistence.h validates it as a whole, and HnswIndex::from_record
// builds an index from it. The decoders check structure only: the record may
// break any cross-field rule until it has passed the validation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "approx/graph_state.h"
#include "coding.h"
#include "id_map.h"
#include "metric.h"

namespace lumora {

// The neighbour lists of one slot, layer 0 first.
using SlotLayers = std::vector<std::vector<uint64_t>>;

struct GraphRecord {
  uint64_t dim = 0;
  std::optional<Metric> metric;  // empty when the file's code names no metric
  uint64_t max_elements = 0;
  uint64_t m = 0;
  uint64_t m_max = 0;
  uint64_t m_max0 = 0;
  uint64_t ef_construction = 0;
  uint64_t ef_search = 0;
  double mult = 0;  // as stored; a load recomputes it from m
  uint64_t seed = 0;
  uint64_t count = 0;
  std::optional<uint64_t> entry_point;
  int32_t max_level = -1;
  // Per-slot sequences: `count` entries, or `max_elements` when
  // sized_by_capacity (a legacy version 1 record), of which only the first
  // `count` are slots.
  bool sized_by_capacity = false;
  // Slot-major, dim values per slot; decoders copy each vector straight in.
  std::vector<float, UninitializedAllocator<float>> vectors;
  std::vector<uint64_t> ext_ids;
  std::vector<int32_t> levels;
  std::vector<SlotLayers> neighbors;
  IdMap<uint64_t> id_map;  // live external id -> slot
  // A graph file's RNG section (its count is `count`); a legacy record has
  // none.
  std::optional<RngSection> rng;
};

}  // namespace lumora
