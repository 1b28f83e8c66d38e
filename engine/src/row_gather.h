// Gathering stored rows by id into one caller buffer: the bulk read every
// index offers beside its single-row get.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine_error.h"
#include "internal_fault.h"

namespace lumora {

// Copies the row of each of `ids`, in that order, into `out`, which holds
// ids.size() rows of `dim` floats. `locate(id)` gives the first float of the
// id's stored row, or null when the id is not stored. Every id is located
// before anything is written, so on failure (NotFound for the first missing
// id in the order given) `out` is untouched. The caller holds whatever lock
// keeps the rows in place for the whole call.
template <typename Locate>
Status gather_rows(std::span<const uint64_t> ids, uint64_t dim, std::span<float> out,
                   Locate locate) {
  uint64_t floats;
  check_invariant(!__builtin_mul_overflow(uint64_t{ids.size()}, dim, &floats) &&
                      out.size() == floats,
                  "gather: the output does not hold one row per id");
  for (const uint64_t id : ids) {
    if (locate(id) == nullptr) return fail(EngineError::not_found(id));
  }
  float* next = out.data();
  for (const uint64_t id : ids) next = std::copy_n(locate(id), dim, next);
  return {};
}

}  // namespace lumora
