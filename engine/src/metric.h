// Metric codes and the three distance kernels.
//
// A distance is a float32 in which smaller means more similar. Vectors are
// never normalised and no norm is cached. Every kernel is symmetric: swapping
// its arguments gives the identical bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumora {

// The numbers are part of every engine record, file header and Python value.
enum class Metric : uint8_t { kL2 = 0, kCosine = 1, kDot = 2 };

inline bool is_valid_metric_code(uint64_t code) { return code <= 2; }

// The metric a file's code names, if any: the one conversion from file codes.
inline std::optional<Metric> metric_from_code(uint64_t code) {
  if (!is_valid_metric_code(code)) return std::nullopt;
  return static_cast<Metric>(code);
}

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
