// The graph file: the current on-disk form of a graph index.
//
// Layout (little-endian, no gaps, no alignment):
//   96-byte header: "LMRA", version 2, kind 1, metric u32, dim, count,
//     max_elements, m, ef_construction, ef_search, seed, entry_point (all
//     ones for none) as u64, max_level i32, rng_encoding u32, rng_length u64;
//   one record per slot, in slot order: id u64, level u32, flags u32
//     (1 = tombstoned), dim f32 values, then level + 1 layer lists, each a
//     u64 degree followed by that many u64 neighbour slots;
//   the RNG section: the last rng_length bytes of the file.
//
// The reader checks structure only; validate_hnsw_data (persistence.h) does
// the cross-field checks for this format and the legacy one alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "atomic_file.h"
#include "engine_error.h"
#include "id_map.h"

namespace lumora {

// The neighbour lists of one slot, layer 0 first.
using SlotLayers = std::vector<std::vector<uint64_t>>;

// A decoded graph record, from either file format. Per-slot sequences hold
// `count` entries, or `max_elements` for a legacy version 1 record.
struct HnswData {
  uint64_t dim = 0;
  uint32_t metric = 0;  // not validated by the decoders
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
  std::vector<float> vectors;  // slot-major, dim values per slot
  std::vector<uint64_t> ext_ids;
  std::vector<int32_t> levels;
  std::vector<SlotLayers> neighbors;
  IdMap<uint64_t> id_map;  // live external id -> slot
};

// The RNG section of a graph file. This engine never produces encodings 2
// and 3 itself; it keeps such a section so that saving an unchanged graph
// writes the file back byte for byte.
struct RngSection {
  uint32_t encoding = 1;  // 1: empty; 2 and 3: MT19937 state as text
  std::vector<uint8_t> bytes;
};

struct DecodedGraph {
  HnswData data;
  RngSection rng;
};

inline constexpr char kGraphMagic[4] = {'L', 'M', 'R', 'A'};
inline constexpr size_t kGraphHeaderSize = 96;
inline constexpr size_t kGraphWriteBuffer = 8192;

// The most bytes a valid graph file with this header can have, or the first
// failing check of the header itself (as read_graph would report it).
// `header` holds at least kGraphHeaderSize bytes.
Result<uint64_t> graph_file_limit(std::span<const uint8_t> header);

// Decodes a complete graph file, or fails with CorruptFile.
Result<DecodedGraph> read_graph(std::span<const uint8_t> file);

// Writes one complete graph file for an index to `sink` in a single pass;
// returns the sink's first failure unchanged. The caller holds the index's
// graph lock shared for the whole call, so `state` cannot change underneath.
// A kept RNG section is written back only while the index still has the
// slot count it was loaded with.
std::expected<void, SystemError> write_graph(const HnswParams& params, uint64_t ef_search,
                                             const GraphState& state, ByteSink& sink);

}  // namespace lumora
