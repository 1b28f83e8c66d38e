// Vectorised kernels on AVX-512 registers. This unit alone is compiled with
// -mavx512f -mavx512vl -mavx512dq -mavx512bw -mfma and is only entered after
// the run-time check in metric.cpp has found all of them. One 16-lane
// register holds the two 8-lane accumulators the AVX2 unit keeps in two, so
// both units give the same bits (the summation orders live in
// metric_blocked.h).
#include <immintrin.h>

#include "metric_blocked.h"

namespace lumora::avx512 {

namespace {

struct Wide {
  using Value = __m512;
  static Value zero() { return _mm512_setzero_ps(); }
  // The empty asm keeps each loaded block in a register. Left alone, g++ 12
  // folds the load of b into COSINE's a*b step and loads b a second time for
  // its b*b step, which made that kernel slower than the AVX2 form; with the
  // load kept it is faster.
  static Value load(const float* p) {
    Value v = _mm512_loadu_ps(p);
    __asm__("" : "+v"(v));
    return v;
  }
  static Value sub(Value x, Value y) { return _mm512_sub_ps(x, y); }
  static Value fmadd(Value x, Value y, Value acc) { return _mm512_fmadd_ps(x, y, acc); }
  // Lanes 0-7 plus lanes 8-15. (Shuffles rather than the cast intrinsic,
  // which g++ 12 builds from an undefined value it then warns about.)
  static __m256 halves_sum(Value w) {
    const __m256 first = __builtin_shufflevector(w, w, 0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 second = __builtin_shufflevector(w, w, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_add_ps(first, second);
  }
};

// Wide with each 64-byte load taken as two 32-byte halves. On rows that
// start 32 bytes into a cache line, a whole load spans two lines every
// time; each half stays within one, and the register holds the same lanes.
struct SplitLoads : Wide {
  static Value load(const float* p) {
    Value v = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(p)),
                                 _mm256_loadu_ps(p + 8), 1);
    __asm__("" : "+v"(v));
    return v;
  }
};

}  // namespace

float l2_distance(const float* a, const float* b, size_t n) {
  return blocked::l2_distance<Wide>(a, b, n);
}

BoundedL2 l2_with_bound(const float* a, const float* b, size_t n, double threshold, size_t first,
                        size_t every) {
  return blocked::l2_with_bound<Wide>(a, b, n, threshold, first, every);
}

float dot_distance(const float* a, const float* b, size_t n) {
  return blocked::dot_distance<Wide>(a, b, n);
}

float cosine_distance(const float* a, const float* b, size_t n) {
  return blocked::cosine_distance<Wide>(a, b, n);
}

float cosine_norm(const float* v, size_t n) { return blocked::cosine_norm<Wide>(v, n); }

float cosine_distance_with_norms(const float* a, const float* b, size_t n, float norm_a,
                                 float norm_b) {
  return blocked::cosine_distance_with_norms<Wide>(a, b, n, norm_a, norm_b);
}

}  // namespace lumora::avx512

namespace lumora {

// Four vectors a call: clearly faster than two, eight is slower for L2 and
// COSINE, and six gains little over four while it would make the batch
// scan's query groups coarser (`make bench-kernels` compares the widths).
BlockKernel avx512_block_kernel(Metric metric) {
  return blocked::block_kernel<avx512::Wide, 4>(metric);
}

// A COSINE pair sums in blocks of 16, so each of its chains of dependent
// fused multiply-adds is twice as long as an L2 or DOT pair's: over rows in
// L2, eight COSINE rows a call keep the units busier than four, and measured
// faster.
BlockKernel avx512_in_cache_block_kernel(Metric metric) {
  if (metric == Metric::kCosine) return blocked::block_kernel<avx512::Wide, 8>(metric);
  return blocked::block_kernel<avx512::Wide, 4>(metric);
}

BlockKernel avx512_split_in_cache_block_kernel(Metric metric) {
  if (metric == Metric::kCosine) return blocked::block_kernel<avx512::SplitLoads, 8>(metric);
  return blocked::block_kernel<avx512::SplitLoads, 4>(metric);
}

BlockKernel avx512_streaming_block_kernel(Metric metric) {
  return blocked::block_kernel<avx512::Wide, 2>(metric);
}

}  // namespace lumora
