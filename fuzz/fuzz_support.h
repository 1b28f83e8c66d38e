// What the decoder harnesses share: an in-memory byte sink, the engine's
// own encoding of a graph, and a deterministic workout for a decoded index.
//
// Every failure of an expectation is a crash (abort), which is what
// libFuzzer reports and keeps the input for.
#pragma once

#include <algorithm>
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

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Row `row` of a batch table against the hits a single search gave: those
// hits first, bit for bit, then padding.
inline void check_row(const BatchHits& table, uint64_t row, const std::vector<SearchHit>& hits) {
  FUZZ_CHECK(hits.size() <= table.width);
  for (uint64_t column = 0; column < table.width; ++column) {
    const uint64_t cell = row * table.width + column;
    if (column < hits.size()) {
      FUZZ_CHECK(table.ids[cell] == hits[column].id);
      FUZZ_CHECK(same_bits(table.distances[cell], hits[column].distance));
    } else {
      FUZZ_CHECK(is_padding(table.ids[cell], table.distances[cell]));
    }
  }
}

// A batch of two queries agrees with two single searches; the same batch
// among a few ids holds only live ids from those few.
inline void check_batches(const HnswIndex& index, std::span<const float> first,
                          std::span<const float> second, Choices& choices) {
  const std::span<const float> queries[] = {first, second};
  const uint64_t k = 1 + choices.next() % 6;
  const size_t threads = 1 + choices.next() % 2;
  auto table = index.search_batch(queries, k, std::nullopt, threads);
  FUZZ_CHECK(table.has_value());
  FUZZ_CHECK(table->rows == 2 && table->width == std::min(k, index.size()));
  for (uint64_t row = 0; row < 2; ++row) {
    auto hits = index.search(queries[row], k, std::nullopt);
    FUZZ_CHECK(hits.has_value());
    check_row(*table, row, *hits);
  }
  const uint64_t allowed[] = {choices.next() % 8u, choices.next() % 8u, choices.next() % 8u};
  auto among = index.search_batch_among(queries, k, std::nullopt, threads, allowed);
  FUZZ_CHECK(among.has_value());
  FUZZ_CHECK(among->rows == 2 && among->width == table->width);
  for (uint64_t cell = 0; cell < among->ids.size(); ++cell) {
    const uint64_t id = among->ids[cell];
    if (is_padding(id, among->distances[cell])) continue;
    FUZZ_CHECK(std::ranges::find(allowed, id) != std::end(allowed) && index.contains(id));
  }
}

// get_batch copies exactly what get returns, or fails with nothing written
// when one of the ids is not live.
inline void check_get_batch(const HnswIndex& index, Choices& choices) {
  const uint64_t dim = index.params().dim;
  const uint64_t ids[] = {choices.next() % 8u, choices.next() % 8u};
  std::vector<float> out(2 * dim, 0.5f);
  const Status got = index.get_batch(ids, out);
  FUZZ_CHECK(got.has_value() == (index.contains(ids[0]) && index.contains(ids[1])));
  for (size_t row = 0; row < 2; ++row) {
    const auto written = std::span(out).subspan(row * dim, dim);
    if (!got) {
      FUZZ_CHECK(std::ranges::all_of(written, [](float value) { return value == 0.5f; }));
      continue;
    }
    auto vector = index.get(ids[row]);
    FUZZ_CHECK(vector.has_value() && std::ranges::equal(written, *vector, same_bits));
  }
}

// Adds, upserts, removes, searches (single and batched), reads back,
// compacts and relinks a decoded index, then checks that the engine's
// encoding of the result decodes again and is written back unchanged.
inline void exercise_graph(HnswIndex& index, Choices choices) {
  // The workout makes vectors of `dim` floats: a huge dimension declared by
  // a tiny empty file would spend the run on arithmetic, not on decoding.
  constexpr uint64_t kMaxWorkoutDim = 256;
  const uint64_t dim = index.params().dim;
  if (dim > kMaxWorkoutDim) return;
  std::vector<float> vector(dim);
  std::vector<float> other(dim);
  for (int step = 0; step < 12; ++step) {
    for (float& value : vector) value = static_cast<float>(choices.next() % 17) - 8.0f;
    const uint64_t id = choices.next() % 8;
    switch (choices.next() % 8) {
      case 0: (void)index.add(id, vector); break;
      case 1: (void)index.upsert(id, vector); break;
      case 2: (void)index.remove(id); break;
      case 3: {
        auto hits = index.search(vector, 1 + choices.next() % 6, std::nullopt);
        FUZZ_CHECK(hits.has_value());
        FUZZ_CHECK(hits->size() <= index.size());
        break;
      }
      case 4:
        for (float& value : other) value = static_cast<float>(choices.next() % 17) - 8.0f;
        check_batches(index, vector, other, choices);
        break;
      case 5: check_get_batch(index, choices); break;
      case 6: index.relink(1 + choices.next() % 2); break;
      default: index.compact(); break;
    }
    FUZZ_CHECK(index.contains(id) == index.get(id).has_value());
  }
  const std::vector<uint8_t> saved = encode_graph(index);
  auto reloaded = decode_graph_file(saved);
  FUZZ_CHECK(reloaded.has_value());
  auto rebuilt = HnswIndex::from_record(std::move(*reloaded));
  FUZZ_CHECK(rebuilt->size() == index.size());
  FUZZ_CHECK(encode_graph(*rebuilt) == saved);
}

}  // namespace lumora::fuzz
