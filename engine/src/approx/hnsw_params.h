// HnswParams: the parameter block of a graph index, fixed at construction
// (ef_search, the one parameter that changes later, lives in the index).
#pragma once

#include <cstdint>

#include "engine_error.h"
#include "metric.h"

namespace lumora {

// The most slots an index may hold, deleted ones included; the graph file
// and its loaders share the bound.
inline constexpr uint64_t kMaxSlots = 100'000'000;
// The highest level a node can have.
inline constexpr int32_t kMaxLevel = 32;
// The ef_search of a new index.
inline constexpr uint64_t kDefaultEfSearch = 50;

struct HnswParams {
  uint64_t dim;
  Metric metric;
  uint64_t max_elements;
  uint64_t m;                // links chosen for a new node per layer
  uint64_t m_max;            // list limit on layers 1 and up: m
  uint64_t m_max0;           // list limit on layer 0: 2 * m
  uint64_t ef_construction;  // beam width while inserting
  double mult;               // level multiplier 1 / ln(m)
  uint64_t seed;
  DistanceFn distance_fn;
  // COSINE only, null otherwise: the kernels that split distance_fn into a
  // norm kept beside each stored vector and the inner product, with
  // distance_fn's bits. A graph whose parameters carry them caches norms.
  CosineNormFn norm_fn;
  CosineWithNormsFn with_norms_fn;
  // distance_fn for several stored vectors against one point per call, with
  // its bits; for COSINE it takes the kept norms, so a COSINE graph without
  // them leaves `block.distances` null and measures one vector at a time.
  BlockKernel block;

  // The longest neighbour list `layer` may hold (see layer_limit).
  uint64_t limit(int32_t layer) const;

  // The construction inputs, checked in this order: dim 0, dim * 4 bytes
  // overflowing, capacity 0, m < 2, 2 * m overflowing, capacity * dim
  // overflowing, capacity above kMaxSlots. ef_construction becomes
  // max(ef_construction, m); seed and ef_construction are not checked.
  static Result<HnswParams> validate(uint64_t dim, Metric metric, uint64_t capacity, uint64_t m,
                                     uint64_t ef_construction, uint64_t seed);

  // The derived fields of an already validated record (a loaded graph):
  // ef_construction is taken as given.
  static HnswParams derive(uint64_t dim, Metric metric, uint64_t max_elements, uint64_t m,
                           uint64_t ef_construction, uint64_t seed);
};

// The longest neighbour list of `layer`: m_max0 on layer 0, m_max on the
// layers above. Graph records carry the two limits under the same names.
inline uint64_t layer_limit(uint64_t m_max0, uint64_t m_max, int64_t layer) {
  return layer == 0 ? m_max0 : m_max;
}

inline uint64_t HnswParams::limit(int32_t layer) const { return layer_limit(m_max0, m_max, layer); }

// The kernel a graph index of `metric` keeps its vectors' norms with: the
// last available form's cosine_norm (the form kernel_for picks) for COSINE,
// null for the other metrics.
CosineNormFn graph_norm_fn(Metric metric);

// Fails with the slot-limit InvalidParameter when `count` slots plus
// `adding` new ones (or their sum) would exceed kMaxSlots.
Status check_slot_room(uint64_t count, uint64_t adding);

}  // namespace lumora
