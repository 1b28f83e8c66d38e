// StoreBuilder: collects vectors in memory and writes one disk store file.
//
// Every vector is validated as it arrives, so every file a builder writes
// passes all of the reader's checks. The builder has no lock of its own; its
// owner serialises add against save, size and dimension.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine_error.h"
#include "id_map.h"
#include "metric.h"
#include "store_file.h"

namespace lumora {

class StoreBuilder {
 public:
  // Fails with ZeroDimension for 0 and InvalidParameter from 2^62 on.
  static Result<StoreBuilder> create(uint64_t dimension, Metric metric);
  // A builder holding the rows of a store file (store_file.h) in file
  // order, after the last check of the format (the ids' uniqueness); a store
  // of dimension 0 fails as create(0, ...) does.
  static Result<StoreBuilder> from_store(const StoreFile& file);

  // Checks the length, then finiteness, then that the id is new; on failure
  // nothing changes.
  Status add(uint64_t id, std::span<const float> vector);

  // `values` holds the rows back to back. Checked as the flat index checks
  // a batch (check_batch, then every id new); all or nothing.
  Status add_batch(std::span<const uint64_t> ids, std::span<const float> values);

  bool contains(uint64_t id) const { return id_set_.contains(id); }
  uint64_t size() const { return ids_.size(); }
  uint64_t dimension() const { return dimension_; }
  Metric metric() const { return metric_; }

  // Writes the current collection to `path` (native path bytes) through the
  // atomic file replacement. Reads the state only.
  Status save(const std::string& path) const;
  // The same bytes into `sink`.
  std::expected<void, SystemError> encode(ByteSink& sink) const;

 private:
  StoreBuilder(uint64_t dimension, Metric metric) : dimension_(dimension), metric_(metric) {}

  // Invariants: ids_ unique and mirrored by id_set_; every value finite;
  // values_.size() == dimension_ * ids_.size().
  std::vector<uint64_t> ids_;
  std::vector<float> values_;
  IdSet id_set_;
  uint64_t dimension_;
  Metric metric_;
};

}  // namespace lumora
