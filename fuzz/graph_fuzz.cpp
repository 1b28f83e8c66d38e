// Decodes a graph file ("LMRA"). An accepted file builds an index whose own
// encoding is the input byte for byte, and survives a workout.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  if (size < 4 || std::memcmp(data, kGraphMagic, 4) != 0) return -1;
  const std::vector<uint8_t> file = fuzz::aligned_copy(data, size);
  auto decoded = decode_graph_file(file);
  if (!decoded) return 0;
  auto index = HnswIndex::from_record(std::move(*decoded));
  ABORT_UNLESS(fuzz::encode_graph(*index) == file);
  fuzz::exercise_graph(*index, fuzz::Choices(data, size));
  return 0;
}
