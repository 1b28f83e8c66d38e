// Whole-graph tables of neighbour lists that a pass holds beside the graph:
// the lists it chose before they replace the graph's (ListTable), and the
// links into every list (IncomingLinks). Lists are numbered densely by the
// pass (one per slot for layer 0 alone, or relink's ListIndex over every
// layer). Slots take as few bytes as the graph needs (PackedSlots), so a
// pass over a large graph holds a fraction of the graph's own size a table.
#pragma once

#include <cstdint>
#include <vector>

#include "approx/packed_slots.h"

namespace lumora {

// Lists of at most `width` slots each, written once each, from any thread.
class ListTable {
 public:
  ListTable(uint64_t lists, uint64_t width, uint64_t slot_limit)
      : width_(width), lengths_(lists, 0), slots_(lists * width, slot_limit) {}

  // `chosen[k].slot` for k below chosen.size() (Candidates).
  template <typename Chosen>
  void set(uint64_t list, const Chosen& chosen) {
    lengths_[list] = static_cast<uint32_t>(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) slots_.set(list * width_ + k, chosen[k].slot);
  }
  // Only once every list has been set.
  void get(uint64_t list, std::vector<uint32_t>& out) const {
    out.resize(lengths_[list]);
    for (size_t k = 0; k < out.size(); ++k) out[k] = slots_.get(list * width_ + k);
  }

 private:
  uint64_t width_;
  std::vector<uint32_t> lengths_;
  PackedSlots slots_;
};

// For every list, the slots whose lists link into it. Built from
// `for_each_link(fn)`, which calls fn(source, list) for every link of some
// set of lists, the same links each time it is called: counted once, then
// placed. Each list's sources come out in the reverse of that order, which
// suits passes that sort them by distance anyway.
class IncomingLinks {
 public:
  IncomingLinks() = default;

  template <typename ForEachLink>
  IncomingLinks(uint64_t lists, uint64_t slot_limit, const ForEachLink& for_each_link)
      : offsets_(lists + 1, 0) {
    // offsets_[list] counts up to where its sources end, then back down to
    // where they start as they are placed.
    for_each_link([&](uint32_t, uint64_t list) { ++offsets_[list]; });
    for (uint64_t i = 1; i <= lists; ++i) offsets_[i] += offsets_[i - 1];
    sources_ = PackedSlots(offsets_[lists], slot_limit);
    for_each_link([&](uint32_t source, uint64_t list) { sources_.set(--offsets_[list], source); });
  }

  uint64_t count(uint64_t list) const { return offsets_[list + 1] - offsets_[list]; }
  // Appends the sources of `list` to `out`.
  void append(uint64_t list, std::vector<uint32_t>& out) const {
    for (uint64_t k = offsets_[list]; k < offsets_[list + 1]; ++k) out.push_back(sources_.get(k));
  }

 private:
  std::vector<uint64_t> offsets_;
  PackedSlots sources_;
};

}  // namespace lumora
