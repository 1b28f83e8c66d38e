#include "disk/store_builder.h"

#include <algorithm>

#include "store_format.h"
#include "input_checks.h"

namespace lumora {

namespace {

// Room for `extra` more elements, growing geometrically so that many small
// batches cost amortised linear time.
template <typename Vector>
void grow_for(Vector& vector, size_t extra) {
  const size_t wanted = vector.size() + extra;
  if (wanted > vector.capacity()) vector.reserve(std::max(wanted, 2 * vector.capacity()));
}

}  // namespace

Result<StoreBuilder> StoreBuilder::create(uint64_t dimension, Metric metric) {
  if (Status valid = check_dimension(dimension); !valid) return fail(std::move(valid.error()));
  return StoreBuilder(dimension, metric);
}

Result<StoreBuilder> StoreBuilder::from_store(const StoreFile& file) {
  Result<StoreBuilder> builder = create(file.layout.dimension, file.layout.metric);
  if (!builder) return builder;
  IdSet& ids = builder->id_set_;
  ids.reserve(file.layout.count);
  const auto enter = [&ids](uint64_t id, uint64_t) { return ids.insert(id); };
  if (Status unique = enter_store_ids(file, enter); !unique) return fail(std::move(unique.error()));
  const uint64_t count = file.layout.count;
  builder->ids_.assign(file.ids(), file.ids() + count);
  builder->values_.assign(file.values(), file.values() + count * file.layout.dimension);
  return builder;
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

Status StoreBuilder::add_batch(std::span<const uint64_t> ids, std::span<const float> values) {
  if (Status valid = check_batch(dimension_, ids, values); !valid) return valid;
  const auto stored = [this](uint64_t id) { return id_set_.contains(id); };
  if (Status fresh = check_new_ids(ids, stored); !fresh) return fresh;
  // Room for the whole batch first (this alone may throw, before anything
  // changed), so the appends below cannot fail half-way.
  grow_for(ids_, ids.size());
  grow_for(values_, values.size());
  id_set_.reserve(id_set_.size() + ids.size());
  ids_.insert(ids_.end(), ids.begin(), ids.end());
  values_.insert(values_.end(), values.begin(), values.end());
  for (const uint64_t id : ids) id_set_.insert(id);
  return {};
}

Status StoreBuilder::save(const std::string& path) const {
  return save_store(path, dimension_, metric_, ids_, values_);
}

std::expected<void, SystemError> StoreBuilder::encode(ByteSink& sink) const {
  return write_store(sink, dimension_, metric_, ids_, values_);
}

}  // namespace lumora
