// What the decoder harnesses share: a deterministic workout for a decoded
// index, and the checks of a batch against single searches.
//
// Every failure of an expectation is a crash (ABORT_UNLESS), which is what
// libFuzzer reports and keeps the input for.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "support/check.h"
#include "support/graph_bytes.h"

namespace lumora::fuzz {

using test::encode_graph;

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

inline bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Row `row` of a batch table against the hits a single search gave: those
// hits first, bit for bit, then padding.
inline void check_row(const BatchHits& table, uint64_t row, const std::vector<SearchHit>& hits) {
  ABORT_UNLESS(hits.size() <= table.width);
  for (uint64_t column = 0; column < table.width; ++column) {
    const uint64_t cell = row * table.width + column;
    if (column < hits.size()) {
      ABORT_UNLESS(table.ids[cell] == hits[column].id);
      ABORT_UNLESS(same_bits(table.distances[cell], hits[column].distance));
    } else {
      ABORT_UNLESS(is_padding(table.ids[cell], table.distances[cell]));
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
  ABORT_UNLESS(table.has_value());
  ABORT_UNLESS(table->rows == 2 && table->width == std::min(k, index.size()));
  for (uint64_t row = 0; row < 2; ++row) {
    auto hits = index.search(queries[row], k, std::nullopt);
    ABORT_UNLESS(hits.has_value());
    check_row(*table, row, *hits);
  }
  const uint64_t allowed[] = {choices.next() % 8u, choices.next() % 8u, choices.next() % 8u};
  auto among = index.search_batch_among(queries, k, std::nullopt, threads, allowed);
  ABORT_UNLESS(among.has_value());
  ABORT_UNLESS(among->rows == 2 && among->width == table->width);
  for (uint64_t cell = 0; cell < among->ids.size(); ++cell) {
    const uint64_t id = among->ids[cell];
    if (is_padding(id, among->distances[cell])) continue;
    ABORT_UNLESS(std::ranges::find(allowed, id) != std::end(allowed) && index.contains(id));
  }
}

// get_batch copies exactly what get returns, or fails with nothing written
// when one of the ids is not live.
inline void check_get_batch(const HnswIndex& index, Choices& choices) {
  const uint64_t dim = index.params().dim;
  const uint64_t ids[] = {choices.next() % 8u, choices.next() % 8u};
  std::vector<float> out(2 * dim, 0.5f);
  const Status got = index.get_batch(ids, out);
  ABORT_UNLESS(got.has_value() == (index.contains(ids[0]) && index.contains(ids[1])));
  for (size_t row = 0; row < 2; ++row) {
    const auto written = std::span(out).subspan(row * dim, dim);
    if (!got) {
      ABORT_UNLESS(std::ranges::all_of(written, [](float value) { return value == 0.5f; }));
      continue;
    }
    auto vector = index.get(ids[row]);
    ABORT_UNLESS(vector.has_value() && std::ranges::equal(written, *vector, same_bits));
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
        ABORT_UNLESS(hits.has_value());
        ABORT_UNLESS(hits->size() <= index.size());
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
    ABORT_UNLESS(index.contains(id) == index.get(id).has_value());
  }
  const std::vector<uint8_t> saved = encode_graph(index);
  auto reloaded = decode_graph_file(saved);
  ABORT_UNLESS(reloaded.has_value());
  auto rebuilt = HnswIndex::from_record(std::move(*reloaded));
  ABORT_UNLESS(rebuilt->size() == index.size());
  ABORT_UNLESS(encode_graph(*rebuilt) == saved);
}

}  // namespace lumora::fuzz
