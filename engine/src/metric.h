// Metric codes and the three distance kernels.
//
// A distance is a float32 in which smaller means more similar. Vectors are
// never normalised. Every kernel is symmetric: swapping its arguments gives
// the identical bits.
//
// For callers that keep a norm beside each vector (the exact scans of the
// flat index and the disk store), cosine_norm and cosine_distance_with_norms
// split COSINE into its per-vector part and the inner product, with the same
// bits as cosine_distance.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The per-vector part of COSINE: the square root of the vector's squared norm
// summed exactly as cosine_distance sums it.
using CosineNormFn = float (*)(const float* v, size_t n);

// COSINE from the inner product and the two vectors' cosine_norm values. With
// norms from the same form it gives the bits of that form's cosine_distance.
using CosineWithNormsFn = float (*)(const float* a, const float* b, size_t n, float norm_a,
                                    float norm_b);

// L2 with a bound, for scans that skip rows which cannot be kept: the form's
// L2 distance of a and b, computed exactly as its l2 kernel computes it,
// unless a partial sum of the first m < n squared differences exceeds
// `threshold` first. Partial sums are looked at for m = first, first +
// every, first + 2 * every, ... below n (first and every are positive
// multiples of 32); each is the form's l2 distance of the first m values.
// A partial sum exceeds the threshold when it is above it and not +inf (a
// NaN threshold is never exceeded).
struct BoundedL2 {
  float distance;        // the l2 kernel's value, when stopped_after == 0
  size_t stopped_after;  // m when a partial sum exceeded the threshold, else 0
};
using L2WithBoundFn = BoundedL2 (*)(const float* a, const float* b, size_t n, double threshold,
                                    size_t first, size_t every);

[[gnu::always_inline]] inline bool partial_exceeds(float partial, double threshold) {
  return partial > threshold && partial != __builtin_inff();
}

// Dispatching kernels: the vectorised form when the processor has both AVX2
// and FMA (detected once per process), the scalar form otherwise. The
// vectorised form runs on AVX-512 registers where the processor and the OS
// support them; it gives the same bits either way.
float l2_distance(const float* a, const float* b, size_t n);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
float cosine_norm(const float* v, size_t n);
float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b);

// The kernel of a metric code: 0 L2, 1 COSINE, anything else DOT. Returns the
// form chosen for this processor, so callers in hot loops pay no dispatch.
DistanceFn kernel_for(uint8_t code);
inline DistanceFn kernel_for(Metric metric) { return kernel_for(static_cast<uint8_t>(metric)); }

// True when the vectorised forms run here (AVX2 + FMA + OS register support).
bool vectorised_kernels_available();

// The chosen form's L2 with a bound.
L2WithBoundFn l2_with_bound_kernel();

struct BlockKernel;

// The kernels of one instruction set.
struct KernelForm {
  const char* name;  // "scalar", "avx2" or "avx512"
  DistanceFn l2, cosine, dot;
  CosineNormFn cosine_norm;
  CosineWithNormsFn cosine_with_norms;
  L2WithBoundFn l2_with_bound;
  BlockKernel (*block_kernel)(Metric metric);
  BlockKernel (*streaming_block_kernel)(Metric metric);
  BlockKernel (*in_cache_block_kernel)(Metric metric);
  // The in-cache kernel with every load taken in 32-byte halves, for rows
  // that start part-way into a cache line. The scalar and AVX2 forms' loads
  // never span two lines there, so theirs is their in-cache kernel.
  BlockKernel (*split_in_cache_block_kernel)(Metric metric);
};

// Every form that runs on this processor, scalar first; the last one is the
// form the dispatching kernels use. Tests and benchmarks compare them here.
std::span<const KernelForm> available_kernel_forms();

// Each form, callable directly. The avx2 ones may only be called when
// vectorised_kernels_available(), the avx512 ones only when the form is among
// available_kernel_forms(). Norms are meant for the form that made them: the
// scalar form sums in another order than the vectorised ones.
namespace scalar {
float l2_distance(const float* a, const float* b, size_t n);
BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
float cosine_norm(const float* v, size_t n);
float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b);
}  // namespace scalar

namespace avx2 {
float l2_distance(const float* a, const float* b, size_t n);
BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
float cosine_norm(const float* v, size_t n);
float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b);
}  // namespace avx2

namespace avx512 {
float l2_distance(const float* a, const float* b, size_t n);
BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every);
float cosine_distance(const float* a, const float* b, size_t n);
float dot_distance(const float* a, const float* b, size_t n);
float cosine_norm(const float* v, size_t n);
float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b);
}  // namespace avx512

// ---- Several vectors against one ------------------------------------------
//
// A block kernel scores `width` vectors against one other vector in one call:
// several queries against one stored row while the row is in registers and
// L1 (the batch scan), or one query against several rows (the single scan),
// whose independent sums then overlap instead of waiting on each other. Each
// of its distances is bit-identical to kernel_for(code)(many[p], one, n) of
// the same form: every pair keeps its own accumulators and the single
// kernel's operation sequence; only what depends on one argument alone (the
// cosine norms) is computed once, by `term`, and passed in.
inline constexpr size_t kMaxBlockWidth = 8;

struct BlockKernel {
  // Vectors per call, 1 <= width <= kMaxBlockWidth; chosen per form by
  // measurement.
  size_t width;
  // out[p] = distance(many[p], one) for p < width. `one_term` and
  // `many_terms[p]` hold term() of their vectors when term is set; otherwise
  // they are unused (many_terms may be null).
  void (*distances)(const float* one, float one_term, const float* const* many,
                    const float* many_terms, size_t n, float* out);
  // The per-vector value the block kernel reuses (the form's cosine_norm for
  // COSINE), or null when it needs none.
  float (*term)(const float* v, size_t n);
};

// The block kernel of a metric, giving the bits of the form kernel_for picks
// on this processor. Its width suits vectors that sit in cache (the batch
// scan's queries, the prefetched neighbours of an L2 or DOT graph walk),
// where the sums' latency is what limits.
BlockKernel block_kernel_for(Metric metric);
// The same bits, for a single query streaming rows in from memory or L3:
// every vector of a call is a separate stream of reads. AVX2 sums each row
// of a call to its end before the next (four rows, their horizontal sums
// shared), which kept more rows in flight than two rows block by block;
// AVX-512 takes two rows block by block.
BlockKernel streaming_block_kernel_for(Metric metric, const float* rows);
// The same bits, for a single query over rows that come from L2 or L3,
// where the loads a row costs matter more than keeping many rows in flight:
// a call shares each load of the query among as many rows as the registers
// allow. AVX2 sums eight rows each to its end (their horizontal sums
// shared); AVX-512 takes its block kernel for L2 and DOT, and eight COSINE
// rows block by block.
// Both take the first value of the rows they will read: where the widest
// form's loads would span two cache lines on each of them (AVX-512 on rows
// that do not start on a 64-byte boundary), they are the AVX2 form's.
BlockKernel in_cache_block_kernel_for(Metric metric, const float* rows);
// Whether in_cache_block_kernel_for and streaming_block_kernel_for take a
// narrower form than the widest for rows starting at `rows`.
bool rows_take_narrower_form(const float* rows);
// The widest form's split_in_cache_block_kernel. On rows 32 bytes into a
// line it clearly beat the AVX2 form's in-cache kernel while the rows came
// from L2, and from L3 either was the faster at times, so the exact scans
// time both (scan_choice.h).
BlockKernel split_in_cache_block_kernel_for(Metric metric);
// Each form's, so tests and benchmarks can compare them; callable under the
// same conditions as the form's kernels.
BlockKernel scalar_block_kernel(Metric metric);
BlockKernel avx2_block_kernel(Metric metric);
BlockKernel avx512_block_kernel(Metric metric);
BlockKernel avx2_streaming_block_kernel(Metric metric);
BlockKernel avx512_streaming_block_kernel(Metric metric);
BlockKernel avx2_in_cache_block_kernel(Metric metric);
BlockKernel avx512_in_cache_block_kernel(Metric metric);
BlockKernel avx512_split_in_cache_block_kernel(Metric metric);

// Shared by every form: 1 - clamp(D / (norm_b * norm_a), -1, 1), or exactly
// 1.0 when the norm product is not a finite positive number.
// A NaN quotient passes both clamps unchanged.
// Always inlined: the wide units include this header too, and an out-of-line
// copy compiled there (as unoptimised builds emit) could be the one the
// linker keeps for the scalar path, faulting on processors without AVX.
[[gnu::always_inline]] inline float cosine_finish_with_norms(float dot, float norm_a,
                                                             float norm_b) {
  const float w = norm_b * norm_a;
  if (!(w > 0.0f) || !__builtin_isfinite(w)) return 1.0f;
  float s = dot / w;
  s = s < -1.0f ? -1.0f : s;
  s = s > 1.0f ? 1.0f : s;
  return 1.0f - s;
}

// The same from the squared norms: norm = sqrt(squared norm), each square
// root correctly rounded.
[[gnu::always_inline]] inline float cosine_finish(float dot, float norm_a_sq, float norm_b_sq) {
  return cosine_finish_with_norms(dot, __builtin_sqrtf(norm_a_sq), __builtin_sqrtf(norm_b_sq));
}

// A value is finite when its exponent bits are not all set.
inline bool is_finite_value(float value) {
  return (std::bit_cast<uint32_t>(value) & 0x7FFFFFFFu) < 0x7F800000u;
}

inline bool all_finite(const float* values, size_t n) {
  // Branch-free accumulation keeps the scan vectorisable.
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    bad |= static_cast<uint32_t>((bits & 0x7FFFFFFFu) >= 0x7F800000u);
  }
  return bad == 0;
}

}  // namespace lumora
