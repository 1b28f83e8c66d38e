#include "disk/store_builder.h"

#include "atomic_file.h"
#include "disk/store_format.h"
#include "input_checks.h"

namespace lumora {

namespace {

constexpr size_t kWriteBufferBytes = 65536;

}  // namespace

Result<StoreBuilder> StoreBuilder::create(uint64_t dimension, Metric metric) {
  if (Status valid = check_dimension(dimension); !valid) return fail(std::move(valid.error()));
  return StoreBuilder(dimension, metric);
}

Status StoreBuilder::add(uint64_t id, std::span<const float> vector) {
  if (Status valid = check_vector(dimension_, vector); !valid) return valid;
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
