// The engine's own encoding of a graph index: the bytes ApproxIndex.save
// writes, produced in memory. Writing to memory cannot fail; a failure
// aborts (ABORT_UNLESS).
#pragma once

#include <cstdint>
#include <vector>

#include "approx/graph_state.h"
#include "approx/hnsw_index.h"
#include "approx/hnsw_params.h"

namespace lumora::test {

std::vector<uint8_t> encode_graph(const HnswIndex& index);

// For a graph state outside an index; the caller keeps `state` from changing.
std::vector<uint8_t> encode_graph(const HnswParams& params, uint64_t ef_search,
                                  const GraphState& state);

}  // namespace lumora::test
