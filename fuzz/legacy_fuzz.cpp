// Decodes a legacy record ("HNSW"). An accepted record builds an index that
// survives a workout and whose graph file reloads.
#include <cstring>

#include "approx/legacy_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  if (size < 4 || std::memcmp(data, kLegacyMagic, 4) != 0) return -1;
  const std::vector<uint8_t> file = fuzz::aligned_copy(data, size);
  auto decoded = decode_graph_file(file);
  if (!decoded) return 0;
  auto index = HnswIndex::from_record(std::move(*decoded));
  fuzz::exercise_graph(*index, fuzz::Choices(data, size));
  return 0;
}
