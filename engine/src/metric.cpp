#include "metric.h"

namespace lumora {

namespace {

// Vectorised kernels need AVX2, FMA and the OS saving the wide registers;
// __builtin_cpu_supports checks all three through cpuid and xgetbv.
bool detect_vectorised() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Decided at the first distance computation and cached for the process.
bool use_vectorised() {
  static const bool answer = detect_vectorised();
  return answer;
}

}  // namespace

bool vectorised_kernels_available() { return use_vectorised(); }

float l2_distance(const float* a, const float* b, size_t n) {
  return use_vectorised() ? avx2::l2_distance(a, b, n) : scalar::l2_distance(a, b, n);
}

float cosine_distance(const float* a, const float* b, size_t n) {
  return use_vectorised() ? avx2::cosine_distance(a, b, n) : scalar::cosine_distance(a, b, n);
}

float dot_distance(const float* a, const float* b, size_t n) {
  return use_vectorised() ? avx2::dot_distance(a, b, n) : scalar::dot_distance(a, b, n);
}

DistanceFn kernel_for(uint8_t code) {
  static constexpr DistanceFn kScalar[] = {scalar::l2_distance, scalar::cosine_distance,
                                           scalar::dot_distance};
  static constexpr DistanceFn kVectorised[] = {avx2::l2_distance, avx2::cosine_distance,
                                               avx2::dot_distance};
  const size_t slot = code < 2 ? code : 2;
  return use_vectorised() ? kVectorised[slot] : kScalar[slot];
}

namespace {

// The scalar form scores each pair with the scalar kernel itself.
template <DistanceFn Kernel>
void scalar_block(const float* const* queries, const float*, const float* row, size_t n,
                  float* out) {
  for (size_t j = 0; j < kQueryBlock; ++j) out[j] = Kernel(queries[j], row, n);
}

}  // namespace

BlockKernel scalar_block_kernel(uint8_t code) {
  if (code == 0) return {scalar_block<scalar::l2_distance>, nullptr};
  if (code == 1) return {scalar_block<scalar::cosine_distance>, nullptr};
  return {scalar_block<scalar::dot_distance>, nullptr};
}

BlockKernel block_kernel_for(uint8_t code) {
  return use_vectorised() ? avx2_block_kernel(code) : scalar_block_kernel(code);
}

namespace scalar {

// One running sum per quantity, terms added in index order with separate
// rounding (the build passes -ffp-contract=off, so nothing is fused).
float l2_distance(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot_distance(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return -sum;
}

float cosine_distance(const float* a, const float* b, size_t n) {
  float dot = 0.0f, norm_a = 0.0f, norm_b = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    norm_b += b[i] * b[i];
    norm_a += a[i] * a[i];
  }
  return cosine_finish(dot, norm_a, norm_b);
}

}  // namespace scalar

}  // namespace lumora
