// The checks every index applies to caller input before it takes a lock:
// dimensions at construction, single vectors, queries and batches.
//
// Each check returns the first failure in a fixed order, so the same bad
// input yields the same error from every index kind.
#pragma once

#include <cstdint>
#include <span>

#include "engine_error.h"
#include "id_map.h"

namespace lumora {

// The texts below are user-visible messages fixed by the engine this one
// replaces; they keep its wording (Rust names included) verbatim.
inline constexpr const char* kDimensionOverflowText = "dim * size_of::<f32>() overflows usize";
inline constexpr const char* kBatchOverflowText = "ids.len() * dim overflows usize";

// A dimension is accepted when it is at least 1 and a row of that many
// floats has a byte size that fits in 64 bits with room to spare (< 2^62).
Status check_dimension(uint64_t dim);

// A vector to store: `dim` values, all finite. `subject` names the input in
// the non-finite message ("vector").
Status check_vector(uint64_t dim, std::span<const float> vector, const char* subject = "vector");

// A query: `dim` finite values, then k >= 1. Each row of a batch of
// queries passes through the same check.
Status check_query(uint64_t dim, std::span<const float> query, uint64_t k);

// A batch of `ids` rows: ids.size() * dim must not overflow and must equal
// values.size(); every value must be finite.
Status check_batch(uint64_t dim, std::span<const uint64_t> ids, std::span<const float> values);

// The ids of a batch to add: the first one that `stored(id)` says is taken,
// or that repeats an earlier id of the batch, fails with DuplicateId.
template <typename Stored>
Status check_new_ids(std::span<const uint64_t> ids, Stored stored) {
  IdSet seen;
  seen.reserve(ids.size());
  for (const uint64_t id : ids) {
    if (stored(id) || !seen.insert(id)) return fail(EngineError::duplicate_id(id));
  }
  return {};
}

}  // namespace lumora
