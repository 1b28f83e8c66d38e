// Searching among an allowed subset of the live ids: the slots of the
// subset, and the choice between a graph walk and an exact scan of them.
//
// A walk that may keep only allowed slots still walks through the others
// (like tombstones), so it visits about ef / p slots to fill its beam when a
// fraction p of the live slots is allowed; an exact scan reads the p * live
// allowed vectors once per group of queries. The walk's cost grows as p
// falls and the scan's shrinks, so below a point the scan is both cheaper
// and exact. The caller holds graph_lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "approx/graph_state.h"
#include "exact_scan.h"

namespace lumora {

// The live slots whose ids are in `allowed`, each once, ascending. Ids not
// live are skipped.
std::vector<uint32_t> allowed_slots(const GraphState& graph, std::span<const uint64_t> allowed);

// True when scanning `allowed` live vectors beats a walk of beam `ef` that
// keeps only them among `live` ones: allowed^2 < 40 * ef * live, i.e. an
// allowed share p of the live vectors below sqrt(40 * ef / live) (the walk
// costs about ef / p distances, the scan p * live).
bool prefers_exact_scan(uint64_t allowed, uint64_t live, uint64_t ef);

// The scan's rows: each slot's vector and id, in slot order.
PickedRows picked_slots(const GraphState& graph, std::span<const uint32_t> slots, size_t dim);

// One byte per slot for walk_layer_excluding: 0 for `slots`, 1 elsewhere.
std::vector<uint8_t> excluded_but(const GraphState& graph, std::span<const uint32_t> slots);

}  // namespace lumora
