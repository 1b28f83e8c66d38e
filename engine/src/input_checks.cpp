/*
 * Turns malformed dimensions, vectors, queries and batches into engine errors, comparing lengths
 * before any float is read, so a finiteness scan runs just on input of the right size.
 */
#include "input_checks.h"

#include "metric.h"

namespace lumora {

namespace {

// At 4 bytes a float, 2^62 values would take 2^64 bytes and wrap to 0; 2^62 - 1 still fits.
constexpr uint64_t kDimensionLimit = uint64_t{1} << 62;

}  // namespace

Status check_dimension(uint64_t dim) {
  if (dim == 0) return fail(EngineError::zero_dimension());
  if (dim >= kDimensionLimit) return fail(EngineError::invalid_parameter(kDimensionOverflowText));
  return {};
}

Status check_vector(uint64_t dim, std::span<const float> vector, const char* subject) {
  if (vector.size() != dim) return fail(EngineError::dimension_mismatch(dim, vector.size()));
  if (!all_finite(vector.data(), vector.size())) return fail(EngineError::non_finite(subject));
  return {};
}

Status check_query(uint64_t dim, std::span<const float> query, uint64_t k) {
  // A bad vector is reported ahead of a zero k.
  if (Status valid = check_vector(dim, query, "query"); !valid) return valid;
  if (k == 0) return fail(EngineError::invalid_k());
  return {};
}

Status check_batch(uint64_t dim, std::span<const uint64_t> ids, std::span<const float> values) {
  uint64_t expected_values;
  // A wrapped product could match by accident: 8 ids at dim 2^61 give 0, which empty values would
  // satisfy.
  if (__builtin_mul_overflow(static_cast<uint64_t>(ids.size()), dim, &expected_values)) {
    return fail(EngineError::invalid_parameter(kBatchOverflowText));
  }
  // No ids with no values passes.
  if (values.size() != expected_values) {
    return fail(EngineError::batch_length_mismatch(ids.size(), values.size(), dim));
  }
  if (!all_finite(values.data(), values.size())) {
    return fail(EngineError::non_finite("vector batch"));
  }
  return {};
}

}  // namespace lumora
