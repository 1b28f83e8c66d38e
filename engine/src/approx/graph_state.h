// GraphState: everything of a graph index that graph_lock guards.
//
// Invariants, kept by every operation of the engine:
//   - ext_ids, levels, deleted and neighbors have `count` entries and
//     vectors holds `count` vectors, with their norms exactly when the
//     parameters carry a norm kernel (COSINE);
//   - id_map holds exactly the live ids: for each entry id -> slot,
//     ext_ids[slot] == id and deleted[slot] == 0; an id may appear several
//     times in ext_ids, on at most one live slot;
//   - live_count == id_map.size() == count - (number of deleted slots);
//   - slot s has lists on layers 0 to levels[s], and every neighbour on
//     layer l is another slot below `count` whose level is at least l;
//   - entry_point is empty exactly while count == 0; otherwise its level is
//     max_level, the highest level of any slot; max_level is -1 when empty;
//   - count <= kMaxSlots, so slot numbers fit 32 bits;
//   - the generator has made exactly `count` draws since it was seeded.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "approx/graph_links.h"
#include "approx/hnsw_params.h"
#include "approx/level_generator.h"
#include "approx/list_tables.h"
#include "approx/storage.h"
#include "id_map.h"

namespace lumora {

// The RNG section of a graph file. This engine never produces encodings 2
// and 3 itself; a loaded index keeps such a section, and a save writes it
// back while the index still has the `count` slots it was loaded with, so an
// unchanged graph is saved byte for byte.
struct RngSection {
  uint32_t encoding = 1;  // 1: empty; 2 and 3: MT19937 state as text
  std::vector<uint8_t> bytes;
  uint64_t count = 0;
};

// A bulk build's refinement (bulk_insert.h) not yet finished: the layer-0
// lists of slots `first` and up are still to be chosen anew, or, once they
// are (`merging`), every list they chose still has to take back the slots
// that chose it (`sources`, a list per slot), for the slots from `next` on.
struct PendingRefinement {
  uint32_t first = 0;
  bool merging = false;
  IncomingLinks sources;
  uint64_t next = 0;
};

struct GraphState {
  // An empty state with room reserved for `reserve` slots (the vectors'
  // chunk list for all of them, the per-slot sequences for at most 2^20).
  GraphState(const HnswParams& params, uint64_t reserve);

  uint64_t count = 0;
  std::optional<uint32_t> entry_point;
  int32_t max_level = -1;
  ChunkedStorage vectors;
  std::vector<uint64_t> ext_ids;
  std::vector<uint8_t> levels;  // 0 to kMaxLevel
  GraphLinks neighbors;
  IdMap<uint64_t> id_map;
  std::vector<uint8_t> deleted;  // 1 marks a tombstone
  uint64_t live_count = 0;
  LevelGenerator rng;
  std::optional<RngSection> rng_section;
  // What a stopped bulk build left of its refinement (bulk_insert.h), for
  // the call that resumes, so that the two build what one call would. Kept
  // in memory only: a state built or read afresh has none pending.
  std::optional<PendingRefinement> unrefined;

  const float* vector(uint32_t slot) const { return vectors.get(slot); }

  // Hands out slot `count` to a live (id, vector) at `level` with empty
  // lists. Either everything is appended or, when memory runs out, nothing
  // is (std::bad_alloc propagates).
  uint32_t append_slot(uint64_t id, const float* vector, int32_t level);
  // append_slot for the vector already stored for slot `count` (pushed
  // ahead by a batch insertion; vectors.length() > count).
  uint32_t append_stored_slot(uint64_t id, int32_t level);

  // Makes room for `extra` more slots in every per-slot sequence.
  void reserve_more(uint64_t extra);

  // Turns the live slot of `id` into a tombstone; false when `id` is not live.
  bool tombstone(uint64_t id);
};

}  // namespace lumora
