/*
 * Builds the order in one growing vector that is both result and queue, with a byte per slot
 * keeping repeats out.
 */
#include "approx/visiting_order.h"

namespace lumora {

std::vector<uint32_t> breadth_first_order(const GraphState& graph, int32_t layer,
                                          uint32_t from) {
  std::vector<uint32_t> order;
  std::vector<uint8_t> queued(graph.count, 0);
  auto visit_from = [&](uint32_t first) {
    if (queued[first] || graph.levels[first] < layer) return;
    queued[first] = 1;
    // Starting at the current end expands only the slots this call adds; those from earlier calls
    // have already had their links followed.
    size_t next = order.size();
    order.push_back(first);
    for (; next < order.size(); ++next) {
      for (uint32_t neighbor : graph.neighbors.get(order[next], layer)) {
        if (queued[neighbor]) continue;
        queued[neighbor] = 1;
        order.push_back(neighbor);
      }
    }
  };
  visit_from(from);
  for (uint64_t slot = 0; slot < graph.count; ++slot) visit_from(static_cast<uint32_t>(slot));
  return order;
}

}  // namespace lumora
