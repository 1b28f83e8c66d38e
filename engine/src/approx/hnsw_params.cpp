#include "approx/hnsw_params.h"

#include <algorithm>
#include <cmath>

#include "input_checks.h"

namespace lumora {

Result<HnswParams> HnswParams::validate(uint64_t dim, Metric metric, uint64_t capacity,
                                        uint64_t m, uint64_t ef_construction, uint64_t seed) {
  if (Status valid = check_dimension(dim); !valid) return fail(std::move(valid.error()));
  if (capacity == 0) return fail(EngineError::invalid_parameter("capacity must be > 0"));
  if (m < 2) return fail(EngineError::invalid_parameter("M must be >= 2"));
  if (m >= uint64_t{1} << 63) return fail(EngineError::invalid_parameter("M * 2 overflows usize"));
  uint64_t product;
  if (__builtin_mul_overflow(capacity, dim, &product)) {
    return fail(EngineError::invalid_parameter("capacity * dim overflows usize"));
  }
  if (capacity > kMaxSlots) {
    return fail(EngineError::invalid_parameter("capacity exceeds the maximum this engine accepts"));
  }
  return derive(dim, metric, capacity, m, std::max(ef_construction, m), seed);
}

HnswParams HnswParams::derive(uint64_t dim, Metric metric, uint64_t max_elements, uint64_t m,
                              uint64_t ef_construction, uint64_t seed) {
  // The form kernel_for picks: the split COSINE kernels and the block kernel
  // give distance_fn's bits only when they come from it too.
  const KernelForm& form = available_kernel_forms().back();
  const bool cosine = metric == Metric::kCosine;
  return HnswParams{
      .dim = dim,
      .metric = metric,
      .max_elements = max_elements,
      .m = m,
      .m_max = m,
      .m_max0 = 2 * m,
      .ef_construction = ef_construction,
      .mult = 1.0 / std::log(static_cast<double>(m)),
      .seed = seed,
      .distance_fn = kernel_for(metric),
      .norm_fn = graph_norm_fn(metric),
      .with_norms_fn = cosine ? form.cosine_with_norms : nullptr,
      // A walk's neighbours are prefetched into the caches before they are
      // measured, a block-kernel call's worth at a time.
      .block = form.block_kernel(metric),
  };
}

CosineNormFn graph_norm_fn(Metric metric) {
  // kernel_for picks the last available form; its norms must come from it too.
  return metric == Metric::kCosine ? available_kernel_forms().back().cosine_norm : nullptr;
}

Status check_slot_room(uint64_t count, uint64_t adding) {
  uint64_t total;
  if (__builtin_add_overflow(count, adding, &total) || total > kMaxSlots) {
    return fail(EngineError::invalid_parameter(
        "stored slots exceed the 100 million persistence limit; compact deleted slots first"));
  }
  return {};
}

}  // namespace lumora
