#include "disk/store_builder.h"

#include "atomic_file.h"
#include "disk/store_format.h"

namespace lumora {

namespace {

constexpr uint64_t kDimensionLimit = uint64_t{1} << 62;
constexpr size_t kWriteBufferBytes = 65536;

}  // namespace

Result<StoreBuilder> StoreBuilder::create(uint64_t dimension, Metric metric) {
  if (dimension == 0) return fail(EngineError::zero_dimension());
  if (dimension >= kDimensionLimit) {
    return fail(EngineError::invalid_parameter("dim * size_of::<f32>() overflows usize"));
  }
  return StoreBuilder(dimension, metric);
}

Status StoreBuilder::add(uint64_t id, std::span<const float> vector) {
  if (vector.size() != dimension_) {
    return fail(EngineError::dimension_mismatch(dimension_, vector.size()));
  }
  if (!all_finite(vector.data(), vector.size())) return fail(EngineError::non_finite("vector"));
  if (id_set_.contains(id)) return fail(EngineError::duplicate_id(id));

  // Growth may throw; undo the partial append so the three fields stay in
  // step and a later save still writes a consistent file.
  const size_t old_rows = ids_.size();
  try {
    values_.insert(values_.end(), vector.begin(), vector.end());
    ids_.push_back(id);
    id_set_.insert(id);
  } catch (...) {
    ids_.resize(old_rows);
    values_.resize(old_rows * dimension_);
    throw;
  }
  return {};
}

Status StoreBuilder::save(const std::string& path) const {
  return replace_file_atomically(path, kWriteBufferBytes, [this](ByteSink& sink) {
    return write_store(sink, dimension_, metric_, ids_, values_);
  });
}

}  // namespace lumora
