#include "metric.h"

#include <cpuid.h>

#include "prefetch.h"

namespace lumora {

namespace {

// XCR0 bits the OS sets when it saves a register file on context switches:
// XMM and YMM (bits 1-2) for AVX2; also the opmask and both ZMM halves
// (bits 5-7) for AVX-512.
constexpr uint64_t kYmmState = 0x06;
constexpr uint64_t kZmmState = 0xE6;

uint64_t enabled_register_state() {
  uint32_t low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

enum class WidestForm { kScalar, kAvx2, kAvx512 };

// The vectorised kernels need AVX2 and FMA; they run on AVX-512 registers
// when F, VL, DQ and BW are all present. Each needs the OS to save the
// registers it uses, which xgetbv reports once cpuid announces OSXSAVE.
WidestForm detect_widest_form() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return WidestForm::kScalar;
  constexpr unsigned kLeaf1 = bit_OSXSAVE | bit_AVX | bit_FMA;
  if ((ecx & kLeaf1) != kLeaf1) return WidestForm::kScalar;
  const uint64_t state = enabled_register_state();
  if ((state & kYmmState) != kYmmState) return WidestForm::kScalar;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return WidestForm::kScalar;
  if (!(ebx & bit_AVX2)) return WidestForm::kScalar;
  constexpr unsigned kAvx512 = bit_AVX512F | bit_AVX512VL | bit_AVX512DQ | bit_AVX512BW;
  if ((ebx & kAvx512) == kAvx512 && (state & kZmmState) == kZmmState) return WidestForm::kAvx512;
  return WidestForm::kAvx2;
}

constexpr KernelForm kForms[] = {
    {"scalar", scalar::l2_distance, scalar::cosine_distance, scalar::dot_distance,
     scalar::cosine_norm, scalar::cosine_distance_with_norms, scalar::l2_with_bound,
     scalar_block_kernel, scalar_block_kernel, scalar_block_kernel, scalar_block_kernel},
    {"avx2", avx2::l2_distance, avx2::cosine_distance, avx2::dot_distance, avx2::cosine_norm,
     avx2::cosine_distance_with_norms, avx2::l2_with_bound, avx2_block_kernel,
     avx2_streaming_block_kernel, avx2_in_cache_block_kernel, avx2_in_cache_block_kernel},
    {"avx512", avx512::l2_distance, avx512::cosine_distance, avx512::dot_distance,
     avx512::cosine_norm, avx512::cosine_distance_with_norms, avx512::l2_with_bound,
     avx512_block_kernel, avx512_streaming_block_kernel, avx512_in_cache_block_kernel,
     avx512_split_in_cache_block_kernel},
};

// Decided at the first distance computation and cached for the process; the
// forms are ordered so that the ones running here are a prefix of kForms.
std::span<const KernelForm> forms_here() {
  static const std::span<const KernelForm> forms(kForms,
                                                 static_cast<size_t>(detect_widest_form()) + 1);
  return forms;
}

const KernelForm& chosen() {
  static const KernelForm& form = forms_here().back();
  return form;
}

}  // namespace

std::span<const KernelForm> available_kernel_forms() { return forms_here(); }

bool vectorised_kernels_available() { return forms_here().size() > 1; }

float l2_distance(const float* a, const float* b, size_t n) { return chosen().l2(a, b, n); }

float cosine_distance(const float* a, const float* b, size_t n) {
  return chosen().cosine(a, b, n);
}

float dot_distance(const float* a, const float* b, size_t n) { return chosen().dot(a, b, n); }

float cosine_norm(const float* v, size_t n) { return chosen().cosine_norm(v, n); }

float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
  return chosen().cosine_with_norms(a, b, n, norm_a, norm_b);
}

L2WithBoundFn l2_with_bound_kernel() { return chosen().l2_with_bound; }

DistanceFn kernel_for(uint8_t code) {
  const KernelForm& form = chosen();
  return code == 0 ? form.l2 : code == 1 ? form.cosine : form.dot;
}

namespace {

// The scalar form scores each pair with the scalar kernel itself.
template <DistanceFn Kernel>
void scalar_block(const float* one, float, const float* const* many, const float*, size_t n,
                  float* out) {
  out[0] = Kernel(many[0], one, n);
}

void scalar_cosine_block(const float* one, float one_norm, const float* const* many,
                         const float* many_norms, size_t n, float* out) {
  out[0] = scalar::cosine_distance_with_norms(many[0], one, n, many_norms[0], one_norm);
}

}  // namespace

BlockKernel scalar_block_kernel(Metric metric) {
  if (metric == Metric::kL2) return {1, scalar_block<scalar::l2_distance>, nullptr};
  if (metric == Metric::kCosine) return {1, scalar_cosine_block, scalar::cosine_norm};
  return {1, scalar_block<scalar::dot_distance>, nullptr};
}

BlockKernel block_kernel_for(Metric metric) { return chosen().block_kernel(metric); }

namespace {

// The form whose kernels read rows from `rows` on: the chosen one, except
// that the AVX-512 form loads 64 bytes at a time, so on rows that start
// part-way into a cache line (a store file's rows start 32 bytes in) every
// load spans two lines, while the AVX2 form's 32-byte loads stay within
// one. Both give the same bits.
const KernelForm& form_for_rows(const float* rows) {
  if (rows_take_narrower_form(rows)) return forms_here()[static_cast<size_t>(WidestForm::kAvx2)];
  return forms_here().back();
}

}  // namespace

bool rows_take_narrower_form(const float* rows) {
  const bool straddles = reinterpret_cast<uintptr_t>(rows) % kCacheLine != 0;
  return straddles && forms_here().size() > static_cast<size_t>(WidestForm::kAvx512);
}

BlockKernel streaming_block_kernel_for(Metric metric, const float* rows) {
  return form_for_rows(rows).streaming_block_kernel(metric);
}

BlockKernel in_cache_block_kernel_for(Metric metric, const float* rows) {
  return form_for_rows(rows).in_cache_block_kernel(metric);
}

BlockKernel split_in_cache_block_kernel_for(Metric metric) {
  return chosen().split_in_cache_block_kernel(metric);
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

// l2_distance's running sum, looked at after the first m terms for each m
// the bound names.
BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every) {
  float sum = -0.0f;
  size_t next = first;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
    if (i + 1 != next || next >= n) continue;
    if (partial_exceeds(sum, threshold)) return {0.0f, next};
    next += every;
  }
  return {sum, 0};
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

// The same running sums as cosine_distance, one quantity at a time.
float cosine_norm(const float* v, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return __builtin_sqrtf(sum);
}

float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
  float dot = 0.0f;
  for (size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return cosine_finish_with_norms(dot, norm_a, norm_b);
}

}  // namespace scalar

}  // namespace lumora
