#include "approx/hnsw_index.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "approx/graph_insert.h"
#include "approx/graph_walk.h"
#include "approx/relink.h"
#include "internal_fault.h"
#include "metric.h"

namespace lumora {

namespace {

Status check_vector(const HnswParams& params, std::span<const float> vector, const char* subject) {
  if (vector.size() != params.dim) {
    return fail(EngineError::dimension_mismatch(params.dim, vector.size()));
  }
  if (!all_finite(vector.data(), vector.size())) return fail(EngineError::non_finite(subject));
  return {};
}

}  // namespace

HnswIndex::HnswIndex(const HnswParams& params, uint64_t ef_search, uint64_t reserve)
    : params_(params), ef_search_(ef_search), state_(params_, reserve) {}

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(uint64_t dim, Metric metric,
                                                     uint64_t capacity, uint64_t m,
                                                     uint64_t ef_construction, uint64_t seed) {
  Result<HnswParams> params = HnswParams::validate(dim, metric, capacity, m, ef_construction, seed);
  if (!params) return fail(std::move(params.error()));
  return std::unique_ptr<HnswIndex>(new HnswIndex(*params, kDefaultEfSearch, capacity));
}

void HnswIndex::insert(uint64_t id, const float* vector) {
  insert_vector(params_, state_, id, vector);
}

Status HnswIndex::add(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(params_, vector, "vector"); !valid) return valid;
  std::unique_lock lock(graph_lock_);
  if (state_.id_map.contains(id)) return fail(EngineError::duplicate_id(id));
  if (Status room = check_slot_room(state_.count, 1); !room) return room;
  insert(id, vector.data());
  return {};
}

Status HnswIndex::add_batch(std::span<const uint64_t> ids, std::span<const float> floats) {
  const uint64_t n = ids.size();
  uint64_t expected;
  if (__builtin_mul_overflow(n, params_.dim, &expected)) {
    return fail(EngineError::invalid_parameter("ids.len() * dim overflows usize"));
  }
  if (floats.size() != expected) {
    return fail(EngineError::batch_length_mismatch(n, floats.size(), params_.dim));
  }
  if (!all_finite(floats.data(), floats.size())) {
    return fail(EngineError::non_finite("vector batch"));
  }
  std::unique_lock lock(graph_lock_);
  IdSet seen;
  seen.reserve(n);
  for (uint64_t id : ids) {
    if (state_.id_map.contains(id) || !seen.insert(id)) return fail(EngineError::duplicate_id(id));
  }
  if (Status room = check_slot_room(state_.count, n); !room) return room;
  state_.reserve_more(n);
  for (uint64_t i = 0; i < n; ++i) insert(ids[i], floats.data() + i * params_.dim);
  return {};
}

Status HnswIndex::upsert(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(params_, vector, "vector"); !valid) return valid;
  std::unique_lock lock(graph_lock_);
  if (Status room = check_slot_room(state_.count, 1); !room) return room;
  state_.tombstone(id);  // a new id has nothing to replace
  insert(id, vector.data());
  return {};
}

Status HnswIndex::remove(uint64_t id) {
  std::unique_lock lock(graph_lock_);
  if (!state_.tombstone(id)) return fail(EngineError::not_found(id));
  return {};
}

void HnswIndex::compact() {
  std::unique_lock lock(graph_lock_);
  if (state_.count == 0) return;
  // The new graph is built beside the old one, reading the live vectors in
  // place, and replaces it whole: the outcome is that of inserting the live
  // (id, vector) pairs in slot order into a freshly seeded empty graph.
  GraphState rebuilt(params_, state_.live_count);
  rebuilt.reserve_more(state_.live_count);
  for (uint64_t slot = 0; slot < state_.count; ++slot) {
    if (state_.deleted[slot]) continue;
    const auto s = static_cast<uint32_t>(slot);
    insert_vector(params_, rebuilt, state_.ext_ids[s], state_.vector(s));
  }
  state_ = std::move(rebuilt);
}

void HnswIndex::relink(unsigned threads) {
  std::unique_lock lock(graph_lock_);
  relink_graph(params_, state_, threads);
}

Result<std::vector<SearchHit>> HnswIndex::search(std::span<const float> query, uint64_t k,
                                                 std::optional<uint64_t> ef) const {
  if (query.size() != params_.dim) {
    return fail(EngineError::dimension_mismatch(params_.dim, query.size()));
  }
  if (!all_finite(query.data(), query.size())) return fail(EngineError::non_finite("query"));
  if (k == 0) return fail(EngineError::invalid_k());

  std::shared_lock lock(graph_lock_);
  std::vector<SearchHit> hits;
  if (state_.count == 0) return hits;
  check_invariant(state_.entry_point.has_value(), "missing entry point in a non-empty graph");
  uint32_t entry = *state_.entry_point;
  if (state_.max_level >= 1) {
    entry = greedy_descent(params_, state_, query.data(), entry, state_.max_level, 1);
  }
  const uint64_t width = std::max(ef.value_or(ef_search()), k);
  std::vector<Candidate> found;
  walk_layer(params_, state_, query.data(), entry, width, 0, true, found);
  hits.reserve(found.size());
  for (const Candidate& candidate : found) {
    hits.push_back({state_.ext_ids[candidate.slot], candidate.distance});
  }
  // Live slots carry distinct ids, so the hit order is total and any sort
  // gives the one ranking; only the first k need ordering.
  const uint64_t keep = std::min<uint64_t>(k, hits.size());
  const auto kept = hits.begin() + static_cast<std::ptrdiff_t>(keep);
  std::partial_sort(hits.begin(), kept, hits.end(),
                    [](const SearchHit& a, const SearchHit& b) { return hit_less(a, b); });
  hits.erase(kept, hits.end());
  return hits;
}

Result<std::vector<float>> HnswIndex::get(uint64_t id) const {
  std::shared_lock lock(graph_lock_);
  const uint64_t* slot = state_.id_map.find(id);
  if (slot == nullptr) return fail(EngineError::not_found(id));
  const float* vector = state_.vector(static_cast<uint32_t>(*slot));
  return std::vector<float>(vector, vector + params_.dim);
}

bool HnswIndex::contains(uint64_t id) const {
  std::shared_lock lock(graph_lock_);
  return state_.id_map.contains(id);
}

uint64_t HnswIndex::size() const {
  std::shared_lock lock(graph_lock_);
  return state_.live_count;
}

uint64_t HnswIndex::tombstones() const {
  std::shared_lock lock(graph_lock_);
  return state_.count - state_.live_count;
}

std::unique_ptr<HnswIndex> HnswIndex::from_parts(GraphParts parts) {
  const HnswParams params = HnswParams::derive(parts.dim, parts.metric, parts.max_elements, parts.m,
                                               parts.ef_construction, parts.seed);
  std::unique_ptr<HnswIndex> index(new HnswIndex(params, parts.ef_search, parts.count));
  GraphState& graph = index->state_;
  const uint64_t count = parts.count;
  graph.vectors = ChunkedStorage::from_flat(params.dim, {parts.vectors.data(), count * params.dim});
  parts.vectors = {};
  graph.neighbors.reserve_nodes(count);
  for (uint64_t slot = 0; slot < count; ++slot) {
    const std::vector<std::vector<uint64_t>>& layers = parts.neighbors[slot];
    std::vector<std::vector<uint32_t>> upper;
    for (size_t layer = 1; layer < layers.size(); ++layer) {
      upper.emplace_back(layers[layer].begin(), layers[layer].end());
    }
    graph.neighbors.add_node(std::move(upper));
    const std::vector<uint32_t> layer0(layers[0].begin(), layers[0].end());
    graph.neighbors.assign(static_cast<uint32_t>(slot), 0, layer0);
  }
  graph.ext_ids.assign(parts.ext_ids.begin(), parts.ext_ids.begin() + count);
  graph.levels.assign(parts.levels.begin(), parts.levels.begin() + count);
  graph.deleted.assign(count, 1);
  parts.id_map.for_each([&](uint64_t, uint64_t slot) { graph.deleted[slot] = 0; });
  graph.id_map = std::move(parts.id_map);
  graph.live_count = graph.id_map.size();
  graph.count = count;
  if (parts.entry_point) graph.entry_point = static_cast<uint32_t>(*parts.entry_point);
  graph.max_level = parts.max_level;
  for (uint64_t draw = 0; draw < count; ++draw) graph.rng.next_u64();
  graph.rng_snapshot = std::move(parts.rng_snapshot);
  return index;
}

}  // namespace lumora
