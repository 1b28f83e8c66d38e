// Helpers shared by the graph index tests: data, graph snapshots and the
// structural checks every graph must pass.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "approx/hnsw_index.h"

namespace lumora::test {

inline std::vector<float> random_floats(uint64_t count, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& value : values) value = uniform(engine);
  return values;
}

// Everything that decides a graph's topology, copied out under the lock.
struct Topology {
  uint64_t count;
  std::optional<uint32_t> entry_point;
  int32_t max_level;
  std::vector<uint64_t> ext_ids;
  std::vector<uint8_t> levels;
  std::vector<uint8_t> deleted;
  std::vector<std::vector<std::vector<uint32_t>>> neighbors;  // per slot, per layer

  bool operator==(const Topology&) const = default;
};

inline Topology topology_of(const HnswIndex& index) {
  return index.read_shared([](const GraphState& graph) {
    Topology topology{graph.count,   graph.entry_point, graph.max_level, graph.ext_ids,
                      graph.levels,  graph.deleted,     {}};
    for (uint32_t slot = 0; slot < graph.count; ++slot) {
      std::vector<std::vector<uint32_t>> layers;
      for (int32_t layer = 0; layer <= graph.levels[slot]; ++layer) {
        const auto list = graph.neighbors.get(slot, layer);
        layers.emplace_back(list.begin(), list.end());
      }
      topology.neighbors.push_back(std::move(layers));
    }
    return topology;
  });
}

// Everything but the lists is the same in both.
inline void expect_same_nodes(const Topology& before, const Topology& after) {
  EXPECT_EQ(after.count, before.count);
  EXPECT_EQ(after.entry_point, before.entry_point);
  EXPECT_EQ(after.max_level, before.max_level);
  EXPECT_EQ(after.ext_ids, before.ext_ids);
  EXPECT_EQ(after.levels, before.levels);
  EXPECT_EQ(after.deleted, before.deleted);
}

// Structural rules every graph the engine builds must satisfy.
inline void expect_well_formed(const HnswIndex& index) {
  const Topology t = topology_of(index);
  const HnswParams& p = index.params();
  int32_t highest = -1;
  for (uint32_t slot = 0; slot < t.count; ++slot) {
    highest = std::max<int32_t>(highest, t.levels[slot]);
    ASSERT_EQ(t.neighbors[slot].size(), t.levels[slot] + 1u);
    for (size_t layer = 0; layer < t.neighbors[slot].size(); ++layer) {
      const auto& list = t.neighbors[slot][layer];
      ASSERT_LE(list.size(), p.limit(static_cast<int32_t>(layer)));
      ASSERT_EQ(std::set<uint32_t>(list.begin(), list.end()).size(), list.size());
      for (uint32_t n : list) {
        ASSERT_NE(n, slot);
        ASSERT_LT(n, t.count);
        ASSERT_GE(t.levels[n], layer);
      }
    }
  }
  ASSERT_EQ(t.max_level, highest);
  ASSERT_EQ(t.entry_point.has_value(), t.count > 0);
  if (t.entry_point) {
    ASSERT_EQ(t.levels[*t.entry_point], t.max_level);
  }
}

// Every slot can be reached on each of its layers by following links from
// the entry point: a slot that cannot is never found by a search.
inline void expect_every_slot_reachable(const HnswIndex& index) {
  const Topology t = topology_of(index);
  if (!t.entry_point) return;
  for (int32_t layer = 0; layer <= t.max_level; ++layer) {
    std::vector<uint8_t> reached(t.count, 0);
    std::vector<uint32_t> pending{*t.entry_point};
    reached[*t.entry_point] = 1;
    while (!pending.empty()) {
      const uint32_t slot = pending.back();
      pending.pop_back();
      for (uint32_t n : t.neighbors[slot][static_cast<size_t>(layer)]) {
        if (!reached[n]) pending.push_back(n), reached[n] = 1;
      }
    }
    for (uint32_t slot = 0; slot < t.count; ++slot) {
      if (t.levels[slot] >= layer) {
        ASSERT_TRUE(reached[slot]) << "slot " << slot << " on layer " << layer;
      }
    }
  }
}

}  // namespace lumora::test
