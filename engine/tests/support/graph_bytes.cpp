/*
 * Runs the graph writer into memory; the index overload hands its parameters and state, from
 * inside read_shared, to the state overload.
 */
#include "support/graph_bytes.h"

#include "approx/graph_format.h"
#include "support/check.h"
#include "support/memory_sink.h"

namespace lumora::test {

std::vector<uint8_t> encode_graph(const HnswParams& params, uint64_t ef_search,
                                  const GraphState& state) {
  MemorySink sink;
  ABORT_UNLESS(write_graph(params, ef_search, state, sink).has_value());
  // A member is not moved implicitly on return; without std::move the bytes would be copied.
  return std::move(sink.out);
}

std::vector<uint8_t> encode_graph(const HnswIndex& index) {
  const uint64_t ef_search = index.ef_search();
  return index.read_shared([&](const GraphState& state) {
    return encode_graph(index.params(), ef_search, state);
  });
}

}  // namespace lumora::test
