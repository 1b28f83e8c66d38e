// The insertion core shared by add, batch insertion, upsert and compaction.
#pragma once

#include <cstdint>

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"

namespace lumora {

// Gives (id, vector) a new slot, draws its level and links it into every
// layer up to that level. The caller holds graph_lock exclusively and has
// checked the vector, that `id` is not live and the slot limit.
void insert_vector(const HnswParams& params, GraphState& graph, uint64_t id, const float* vector);

// insert_vector for the vector a batch insertion has already stored for
// slot graph.count; the same slot, level and links.
void insert_stored_vector(const HnswParams& params, GraphState& graph, uint64_t id);

}  // namespace lumora
