// Test writers for the two graph file formats, independent of the engine's
// own writer, so tests can craft files the engine would never produce.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coding.h"

namespace lumora::test {

// Where the graph file's header fields start (see approx/graph_format.h).
namespace graph_header {
inline constexpr size_t kCount = 24;
inline constexpr size_t kMaxElements = 32;
inline constexpr size_t kEntryPoint = 72;
inline constexpr size_t kMaxLevel = 80;
inline constexpr size_t kRngEncoding = 84;
inline constexpr size_t kRngLength = 88;
}  // namespace graph_header

class Bytes {
 public:
  template <typename T>
  Bytes& put(T value) {
    put_fixed(data, value);
    return *this;
  }
  Bytes& put_text(const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
    return *this;
  }
  std::vector<uint8_t> data;
};

struct GraphSlot {
  uint64_t id;
  uint32_t level = 0;
  uint32_t flags = 0;
  std::vector<float> vector;
  std::vector<std::vector<uint64_t>> layers;  // level + 1 lists, layer 0 first
};

// A small valid graph file: three live slots at dimension 2, slot 1 on
// layer 1 and the entry point, every slot linked to the others on layer 0.
struct GraphFile {
  std::string magic = "LMRA";
  uint32_t version = 2;
  uint32_t kind = 1;
  uint32_t metric = 0;
  uint64_t dim = 2;
  std::optional<uint64_t> count;  // the number of slots unless set
  uint64_t max_elements = 10;
  uint64_t m = 2;
  uint64_t ef_construction = 8;
  uint64_t ef_search = 50;
  uint64_t seed = 42;
  uint64_t entry_point = 1;
  int32_t max_level = 1;
  uint32_t rng_encoding = 1;
  std::string rng;
  std::optional<uint64_t> rng_length;  // the length of `rng` unless set
  std::optional<uint64_t> last_degree;  // the length of the last list written unless set
  std::vector<GraphSlot> slots = {
      {10, 0, 0, {0.0f, 0.0f}, {{1, 2}}},
      {11, 1, 0, {1.0f, 0.0f}, {{0, 2}, {}}},
      {12, 0, 0, {0.0f, 1.0f}, {{0, 1}}},
  };

  std::vector<uint8_t> bytes() const {
    Bytes out;
    out.put_text(magic).put(version).put(kind).put(metric).put(dim);
    out.put(count.value_or(slots.size())).put(max_elements).put(m).put(ef_construction);
    out.put(ef_search).put(seed).put(entry_point).put(max_level).put(rng_encoding);
    out.put(rng_length.value_or(rng.size()));
    for (const GraphSlot& slot : slots) {
      out.put(slot.id).put(slot.level).put(slot.flags);
      for (float v : slot.vector) out.put(v);
      for (const auto& list : slot.layers) {
        const bool last = &slot == &slots.back() && &list == &slot.layers.back();
        out.put(last ? last_degree.value_or(list.size()) : uint64_t{list.size()});
        for (uint64_t n : list) out.put(n);
      }
    }
    out.put_text(rng);
    return out.data;
  }
};

// The legacy record with the same three-slot graph as GraphFile, written as
// version 2 unless changed.
struct LegacyFile {
  uint32_t version = 2;
  uint64_t dim = 2;
  uint32_t metric = 0;
  uint64_t max_elements = 10;
  uint64_t m = 2;
  uint64_t m_max = 2;
  uint64_t m_max0 = 4;
  uint64_t ef_construction = 8;
  uint64_t ef_search = 50;
  double mult = 1.4426950408889634;
  uint64_t seed = 42;
  uint64_t count = 3;
  uint8_t entry_presence = 1;
  uint64_t entry_point = 1;
  int32_t max_level = 1;
  std::vector<float> vectors = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f};
  std::vector<uint64_t> ext_ids = {10, 11, 12};
  std::vector<int32_t> levels = {0, 1, 0};
  std::vector<std::vector<std::vector<uint64_t>>> neighbors = {{{1, 2}}, {{0, 2}, {}}, {{0, 1}}};
  std::vector<std::pair<uint64_t, uint64_t>> id_map = {{10, 0}, {11, 1}, {12, 2}};
  std::string trailer;
  // The element counts written before the vectors, the neighbour lists and
  // the id map: the lengths of those sequences unless set.
  std::optional<uint64_t> vectors_count;
  std::optional<uint64_t> neighbors_count;
  std::optional<uint64_t> id_map_count;

  // A record of no slots: no entry point, every per-slot sequence and the id
  // map empty.
  void make_empty() {
    count = 0;
    entry_presence = 0;
    max_level = -1;
    vectors.clear();
    ext_ids.clear();
    levels.clear();
    neighbors.clear();
    id_map.clear();
  }

  // Pads every per-slot sequence to max_elements entries, the version 1 form.
  // The padding is deliberately invalid: non-finite values, out-of-range
  // neighbours and levels.
  void pad_to_capacity() {
    while (ext_ids.size() < max_elements) {
      for (uint64_t i = 0; i < dim; ++i) vectors.push_back(std::numeric_limits<float>::quiet_NaN());
      ext_ids.push_back(999);
      levels.push_back(77);
      neighbors.push_back({{12345, 12345}});
    }
  }

  std::vector<uint8_t> bytes() const {
    Bytes out;
    out.put_text("HNSW").put(version).put(dim).put(metric).put(max_elements).put(m).put(m_max);
    out.put(m_max0).put(ef_construction).put(ef_search).put(mult).put(seed).put(count);
    out.put(entry_presence);
    if (entry_presence == 1) out.put(entry_point);
    out.put(max_level);
    out.put(vectors_count.value_or(vectors.size()));
    for (float v : vectors) out.put(v);
    out.put(uint64_t{ext_ids.size()});
    for (uint64_t id : ext_ids) out.put(id);
    out.put(uint64_t{levels.size()});
    for (int32_t level : levels) out.put(level);
    out.put(neighbors_count.value_or(neighbors.size()));
    for (const auto& layers : neighbors) {
      out.put(uint64_t{layers.size()});
      for (const auto& list : layers) {
        out.put(uint64_t{list.size()});
        for (uint64_t n : list) out.put(n);
      }
    }
    out.put(id_map_count.value_or(id_map.size()));
    for (const auto& [id, slot] : id_map) out.put(id).put(slot);
    out.put_text(trailer);
    return out.data;
  }
};

}  // namespace lumora::test
