// Metric codes and the three distance kernels.
//
// A distance is a float32 in which smaller means more similar. Vectors are
// never normalised and no norm is cached. Every kernel is symmetric: swapping
// its arguments gives the identical bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumora {

// The numbers are part of every engine record, file header and Python value.
enum class Metric : uint8_t { kL2 = 0, kCosine = 1, kDot = 2 };

inline bool is_valid_metric_code(uint64_t code) { return code <= 2; }

// Kernels read `n` floats from each argument; n >= 1 in every caller.
using DistanceFn = float (*)(const float* a, const float* b, size_t n);

// Dispatching kernels: the vectorised form when the processor has both AVX2
// and FMA (detected once per process), the scalar form otherwise.
float l2_distance(const float* a, const float* b, size_t n);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);

// The kernel of a metric code: 0 L2, 1 COSINE, anything else DOT. Returns the
// form chosen for this processor, so callers in hot loops pay no dispatch.
DistanceFn kernel_for(uint8_t code);
inline DistanceFn kernel_for(Metric metric) { return kernel_for(static_cast<uint8_t>(metric)); }

// True when the vectorised forms run here (AVX2 + FMA + OS register support).
bool vectorised_kernels_available();

// Both forms, callable directly so tests can compare them on one machine.
// The vectorised ones may only be called when vectorised_kernels_available().
namespace scalar {
float l2_distance(const float* a, const float* b, size_t n);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
}  // namespace scalar

namespace avx2 {
float l2_distance(const float* a, const float* b, size_t n);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
}  // namespace avx2

// ---- Several queries against one row -------------------------------------
//
// A block kernel scores kQueryBlock queries against one stored row while the
// row is in registers and L1. Each of its distances is bit-identical to
// kernel_for(code)(queries[j], row, n): every pair keeps its own
// accumulators and the single kernel's operation sequence; only what depends
// on one argument alone (the cosine norms) is computed once and reused.
inline constexpr size_t kQueryBlock = 4;

struct BlockKernel {
  // out[j] = distance(queries[j], row); `query_terms[j]` holds
  // query_term(queries[j], n) when query_term is set, else it is unused.
  void (*distances)(const float* const* queries, const float* query_terms, const float* row,
                    size_t n, float* out);
  // The per-query value the block kernel reuses, or null when it needs none.
  float (*query_term)(const float* query, size_t n);
};

// The block kernel of a metric code (same code rule as kernel_for), for the
// form kernel_for picks on this processor.
BlockKernel block_kernel_for(uint8_t code);
// Both forms, so tests can compare them; the vectorised one only when
// vectorised_kernels_available().
BlockKernel scalar_block_kernel(uint8_t code);
BlockKernel avx2_block_kernel(uint8_t code);

// Shared by both forms: 1 - clamp(D / (sqrt(Q) * sqrt(P)), -1, 1), or exactly
// 1.0 when the norm product is not a finite positive number.
// A NaN quotient passes both clamps unchanged.
// Always inlined: the AVX2 unit includes this header too, and an out-of-line
// copy compiled there (as unoptimised builds emit) could be the one the
// linker keeps for the scalar path, faulting on processors without AVX.
[[gnu::always_inline]] inline float cosine_finish(float dot, float norm_a_sq, float norm_b_sq) {
  const float w = __builtin_sqrtf(norm_b_sq) * __builtin_sqrtf(norm_a_sq);
  if (!(w > 0.0f) || !__builtin_isfinite(w)) return 1.0f;
  float s = dot / w;
  s = s < -1.0f ? -1.0f : s;
  s = s > 1.0f ? 1.0f : s;
  return 1.0f - s;
}

// A value is finite when its exponent bits are not all set.
inline bool is_finite_value(float value) {
  uint32_t bits;
  __builtin_memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7FFFFFFFu) < 0x7F800000u;
}

inline bool all_finite(const float* values, size_t n) {
  // Branch-free accumulation keeps the scan vectorisable.
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    __builtin_memcpy(&bits, &values[i], sizeof bits);
    bad |= static_cast<uint32_t>((bits & 0x7FFFFFFFu) >= 0x7F800000u);
  }
  return bad == 0;
}

}  // namespace lumora
