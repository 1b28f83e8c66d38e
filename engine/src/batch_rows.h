// The rows a batch scan reads: stored back to back, or picked one by one
// (the rows of an `allowed=` batch). Shared by the two ways a batch finds its
// hits (exact_scan's row-by-row scan and product_screen).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

struct BatchRows {
  const float* values;         // row r at values + r * dim, when `picked` is null
  const float* const* picked;  // else row r starts at picked[r]
  const uint64_t* ids;
  uint64_t count;
  size_t dim;                  // >= 1
  // For COSINE, the form's cosine_norm of row r at [r], or null to compute
  // each norm as it is needed.
  const float* cosine_norms;

  const float* row(uint64_t r) const { return picked != nullptr ? picked[r] : values + r * dim; }
};

}  // namespace lumora
