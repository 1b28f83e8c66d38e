// Distances inside a graph: from a point (a query, or a vector being
// inserted) to stored slots, and between two stored slots.
//
// When the parameters carry the norm kernels (COSINE), each stored vector's
// norm is kept in the storage and a point's norm is computed once, so a
// distance costs only the inner product. Either way every distance has the
// bits of params.distance_fn(point, stored vector): the cached norms are
// summed exactly as that kernel sums them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "prefetch.h"

namespace lumora {

// A vector that distances are measured from, with its norm when the graph
// keeps norms (0 otherwise, and never read).
struct Point {
  const float* vector;
  float norm;
};

inline Point point_of(const HnswParams& params, const float* vector) {
  return {vector, params.norm_fn != nullptr ? params.norm_fn(vector, params.dim) : 0.0f};
}

// A stored slot as a point: its norm is read, not computed.
inline Point slot_point(const HnswParams& params, const GraphState& graph, uint32_t slot) {
  return {graph.vector(slot), params.norm_fn != nullptr ? graph.vectors.norm(slot) : 0.0f};
}

// distance_fn(from.vector, to.vector).
inline float point_distance(const HnswParams& params, const Point& from, const Point& to) {
  if (params.with_norms_fn != nullptr) {
    return params.with_norms_fn(from.vector, to.vector, params.dim, from.norm, to.norm);
  }
  return params.distance_fn(from.vector, to.vector, params.dim);
}

// distance_fn(from.vector, vector of `slot`).
inline float distance_to(const HnswParams& params, const GraphState& graph, const Point& from,
                         uint32_t slot) {
  return point_distance(params, from, slot_point(params, graph, slot));
}

// distance_fn(vector of `from`, vector of `to`).
inline float slot_distance(const HnswParams& params, const GraphState& graph, uint32_t from,
                           uint32_t to) {
  return distance_to(params, graph, slot_point(params, graph, from), to);
}

// distance_to from one point to many slots, for the walks: what every
// distance reads is copied once, so the loop keeps it in registers across
// the kernel calls.
class PointDistances {
 public:
  // Beyond this many bytes of a vector the kernel's own sequential reads
  // keep the hardware prefetcher ahead of it.
  static constexpr size_t kPrefetchedBytes = 1024;

  PointDistances(const HnswParams& params, const GraphState& graph, const Point& from)
      : vectors_(graph.vectors.view()), from_(from), dim_(params.dim),
        prefetched_bytes_(prefetched_bytes(params)), plain_(params.distance_fn),
        with_norms_(params.with_norms_fn), block_(params.block) {}

  float operator()(uint32_t slot) const {
    const float* vector = vectors_.get(slot);
    if (with_norms_ != nullptr) {
      return with_norms_(from_.vector, vector, dim_, from_.norm, vectors_.norm(slot));
    }
    return plain_(from_.vector, vector, dim_);
  }

  // Asks for `slot`'s vector (as much as prefetched_bytes says) and its
  // norm, if kept, ahead of measuring it.
  void prefetch(uint32_t slot) const {
    prefetch_ahead(vectors_.get(slot), 0, prefetched_bytes_);
    if (with_norms_ != nullptr) __builtin_prefetch(vectors_.norm_address(slot), 0, 3);
  }

  // out[i] = (*this)(slots[i]) for every i, block_.width slots per kernel
  // call: their sums run side by side instead of each waiting out the
  // latency of its own chain of dependent multiply-adds. A short last group
  // repeats its final slot and drops the extra results.
  void measure(std::span<const uint32_t> slots, float* out) const {
    if (block_.distances == nullptr) {
      for (size_t i = 0; i < slots.size(); ++i) out[i] = (*this)(slots[i]);
      return;
    }
    const size_t width = block_.width;
    const float* rows[kMaxBlockWidth];
    float norms[kMaxBlockWidth];
    float group[kMaxBlockWidth];
    for (size_t start = 0; start < slots.size(); start += width) {
      const size_t used = std::min(width, slots.size() - start);
      for (size_t p = 0; p < width; ++p) {
        const uint32_t slot = slots[start + std::min(p, used - 1)];
        rows[p] = vectors_.get(slot);
        if (with_norms_ != nullptr) norms[p] = vectors_.norm(slot);
      }
      // A whole group is written in place; a short one through `group`.
      float* const into = used == width ? out + start : group;
      block_.distances(from_.vector, from_.norm, rows, norms, dim_, into);
      if (into == group) std::copy_n(group, used, out + start);
    }
  }

 private:
  // An L2 walk reads its vectors at random, so the hardware prefetcher
  // cannot guess them: asked for by their first line only, the rest of each
  // vector stalled the kernel line by line, and asking for the whole vector
  // (up to kPrefetchedBytes) made bulk builds markedly faster. DOT and
  // COSINE graphs were measured no faster that way, and some slower, so
  // they ask for the first line and leave the rest to the hardware.
  static size_t prefetched_bytes(const HnswParams& params) {
    if (params.metric != Metric::kL2) return kCacheLine;
    return std::min<size_t>(params.dim * sizeof(float), kPrefetchedBytes);
  }

  ChunkedStorage::View vectors_;
  Point from_;
  uint64_t dim_;
  size_t prefetched_bytes_;
  DistanceFn plain_;
  CosineWithNormsFn with_norms_;
  BlockKernel block_;
};

}  // namespace lumora
