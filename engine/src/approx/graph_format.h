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
// The reader checks structure only; validate_graph_record (persistence.h)
// does the cross-field checks for this format and the legacy one alike.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "approx/graph_record.h"
#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "atomic_file.h"
#include "coding.h"
#include "engine_error.h"

namespace lumora {

inline constexpr char kGraphMagic[4] = {'L', 'M', 'R', 'A'};
inline constexpr size_t kGraphHeaderSize = 96;
inline constexpr size_t kGraphWriteBuffer = 8192;

// The most bytes a valid graph file with this header can have, or the first
// failing check of the header itself (as read_graph would report it).
// `header` holds at least kGraphHeaderSize bytes.
Result<uint64_t> graph_file_limit(std::span<const uint8_t> header);

// Decodes a complete graph file, or fails with CorruptFile. The reader
// form takes the file's bytes in order, apart from the RNG section at its
// end, which comes first; a reader that ends early reads as a truncated file.
Result<GraphRecord> read_graph(std::span<const uint8_t> file);
Result<GraphRecord> read_graph(ByteReader& file);

// Writes one complete graph file for an index to `sink` in a single pass;
// returns the sink's first failure unchanged. The caller holds the index's
// graph lock shared for the whole call, so `state` cannot change underneath.
// A kept RNG section is written back only while the index still has the
// slot count it was loaded with.
std::expected<void, SystemError> write_graph(const HnswParams& params, uint64_t ef_search,
                                             const GraphState& state, ByteSink& sink);

}  // namespace lumora
