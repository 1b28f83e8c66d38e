// GraphRecord: a graph index as a file holds it.
//
// Both file formats (graph_format.h, legacy_record.h) decode into this one
// record; persistence.h validates it as a whole, and HnswIndex::from_record
// builds an index from it. The decoders check structure only: the record may
// break any cross-field rule until it has passed the validation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "approx/graph_state.h"
#include "approx/hnsw_params.h"
#include "approx/storage.h"
#include "coding.h"
#include "id_map.h"
#include "metric.h"
#include "try_reserve.h"

namespace lumora {

// The neighbour lists of every slot, layer 0 first, back to back in three
// arrays, so a decoder copies each list once and allocates nothing per slot.
// Slot numbers are kept as the file holds them, unchecked, in 32 bits: a
// number past 32 bits is kept as the largest 32-bit one, which names no
// slot either (kMaxSlots), so every check fails it just the same.
class RecordLinks {
 public:
  static_assert(kMaxSlots < UINT32_MAX);
  static uint32_t narrow(uint64_t slot) {
    return slot > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slot);
  }

  uint64_t slot_count() const { return slot_starts_.size(); }
  uint64_t layer_count(uint64_t slot) const { return lists_end(slot) - slot_starts_[slot]; }
  // The list of `slot` on `layer`; layer < layer_count(slot).
  std::span<const uint32_t> list(uint64_t slot, uint64_t layer) const {
    const uint64_t index = slot_starts_[slot] + layer;
    const uint64_t end = index + 1 < list_starts_.size() ? list_starts_[index + 1] : values_.size();
    return {values_.data() + list_starts_[index], end - list_starts_[index]};
  }

  // Room for `slots` slots, `lists` lists and `values` slot numbers in all;
  // false when memory runs out.
  bool try_reserve(uint64_t slots, uint64_t lists, uint64_t values);
  // Appends a slot without lists; lists added after it are its own.
  void add_slot() { slot_starts_.push_back(list_starts_.size()); }
  // Appends a list of `degree` values to the last slot and returns where
  // they go; the caller writes all of them.
  uint32_t* add_list(uint64_t degree) {
    list_starts_.push_back(values_.size());
    values_.resize(values_.size() + degree);
    return values_.data() + list_starts_.back();
  }
  void add_list(std::span<const uint64_t> list) {
    uint32_t* out = add_list(list.size());
    for (uint64_t value : list) *out++ = narrow(value);
  }

 private:
  uint64_t lists_end(uint64_t slot) const {
    return slot + 1 < slot_starts_.size() ? slot_starts_[slot + 1] : list_starts_.size();
  }

  std::vector<uint64_t> slot_starts_;  // index of each slot's first list
  std::vector<uint64_t> list_starts_;  // index of each list's first value
  std::vector<uint32_t, UninitializedAllocator<uint32_t>> values_;
};

struct GraphRecord {
  uint64_t dim = 0;
  std::optional<Metric> metric;  // empty when the file's code names no metric
  uint64_t max_elements = 0;
  uint64_t m = 0;
  uint64_t m_max = 0;
  uint64_t m_max0 = 0;
  uint64_t ef_construction = 0;
  uint64_t ef_search = 0;
  double mult = 0;  // as stored; a load recomputes it from m
  uint64_t seed = 0;
  uint64_t count = 0;
  std::optional<uint64_t> entry_point;
  int32_t max_level = -1;
  // Per-slot sequences: `count` entries, or `max_elements` when
  // sized_by_capacity (a legacy version 1 record), of which only the first
  // `count` are slots.
  bool sized_by_capacity = false;
  // The vectors of the first `count` slots, or of every complete vector a
  // legacy record holds when it holds fewer (empty when dim is not valid),
  // copied straight from the file into the chunks the index keeps.
  // `vector_values` counts every value the file held.
  std::optional<ChunkedStorage> vectors;
  uint64_t vector_values = 0;
  // Whether every one of the `count` stored vectors is finite, when the
  // decoder tested each while copying it; empty when it did not, and the
  // validation then scans the stored vectors itself.
  std::optional<bool> vectors_finite;
  std::vector<uint64_t> ext_ids;
  std::vector<int32_t> levels;
  RecordLinks links;
  IdMap<uint64_t> id_map;  // live external id -> slot
  // The id of every id map pair a legacy record holds, in file order (an id
  // repeats where a later pair replaced an earlier one), so the validation
  // checks the map in the file's order. A graph file derives its map from
  // the slot records, which cannot break the map's rules, and leaves this
  // empty.
  std::vector<uint64_t> id_map_order;
  // A graph file's RNG section (its count is `count`); a legacy record has
  // none.
  std::optional<RngSection> rng;
};

inline bool RecordLinks::try_reserve(uint64_t slots, uint64_t lists, uint64_t values) {
  return lumora::try_reserve(slot_starts_, slots) && lumora::try_reserve(list_starts_, lists) &&
         lumora::try_reserve(values_, values);
}

}  // namespace lumora
