// What the decoder harnesses share: an in-memory byte sink, the engine's
// own encoding of a graph, and a deterministic workout for a decoded index.
//
// Every failure of an expectation is a crash (abort), which is what
// libFuzzer reports and keeps the input for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "atomic_file.h"

namespace lumora::fuzz {

#define FUZZ_CHECK(condition)                                                   \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

class MemorySink final : public ByteSink {
 public:
  std::expected<void, SystemError> write(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size > 0) out.insert(out.end(), bytes, bytes + size);
    return {};
  }
  std::vector<uint8_t> out;
};

// The bytes ApproxIndex.save would write for `index`.
inline std::vector<uint8_t> encode_graph(const HnswIndex& index) {
  MemorySink sink;
  const uint64_t ef_search = index.ef_search();
  const bool written = index.read_shared([&](const GraphState& state) {
    return write_graph(index.params(), ef_search, state, sink).has_value();
  });
  FUZZ_CHECK(written);
  return std::move(sink.out);
}

// A copy of the input on a heap allocation: the decoders read floats in
// place and want the alignment of an allocation, not of a fuzzer buffer.
inline std::vector<uint8_t> aligned_copy(const uint8_t* data, size_t size) {
  return std::vector<uint8_t>(data, data + size);
}

// Draws small numbers from the tail of the input, so the workout varies
// with the input without a second corpus.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return size_ == 0 ? 0 : data_[position_++ % size_]; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Adds, upserts, removes, searches and compacts on a decoded index, then
// checks that the engine's encoding of the result decodes again and is
// written back unchanged.
inline void exercise_graph(HnswIndex& index, Choices choices) {
  // The workout makes vectors of `dim` floats: a huge dimension declared by
  // a tiny empty file would spend the run on arithmetic, not on decoding.
  constexpr uint64_t kMaxWorkoutDim = 256;
  const uint64_t dim = index.params().dim;
  if (dim > kMaxWorkoutDim) return;
  std::vector<float> vector(dim);
  for (int step = 0; step < 12; ++step) {
    for (float& value : vector) value = static_cast<float>(choices.next() % 17) - 8.0f;
    const uint64_t id = choices.next() % 8;
    switch (choices.next() % 5) {
      case 0: (void)index.add(id, vector); break;
      case 1: (void)index.upsert(id, vector); break;
      case 2: (void)index.remove(id); break;
      case 3: {
        auto hits = index.search(vector, 1 + choices.next() % 6, std::nullopt);
        FUZZ_CHECK(hits.has_value());
        FUZZ_CHECK(hits->size() <= index.size());
        break;
      }
      default: index.compact(); break;
    }
    FUZZ_CHECK(index.contains(id) == index.get(id).has_value());
  }
  const std::vector<uint8_t> saved = encode_graph(index);
  auto reloaded = decode_graph_file(saved);
  FUZZ_CHECK(reloaded.has_value());
  auto rebuilt = build_index(std::move(*reloaded));
  FUZZ_CHECK(rebuilt->size() == index.size());
  FUZZ_CHECK(encode_graph(*rebuilt) == saved);
}

}  // namespace lumora::fuzz
