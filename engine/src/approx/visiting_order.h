// An order in which a pass over every slot (relink's) visits them so that
// slots which follow each other are close in the graph: their walks then
// read mostly the same vectors and lists, and each finds in cache much of
// what the one before brought in. On a graph larger than the cache, slots
// visited in slot (input) order are as far apart as the input made them, and
// most of every walk waits for memory.
//
// Only for passes whose result does not depend on the order of their tasks.
#pragma once

#include <cstdint>
#include <vector>

#include "approx/graph_state.h"

namespace lumora {

// Every slot with a list on `layer`, each once: breadth first over the
// layer's links from `from` (which must have such a list), then breadth
// first from each slot not reached yet, in slot order.
std::vector<uint32_t> breadth_first_order(const GraphState& graph, int32_t layer, uint32_t from);

}  // namespace lumora
