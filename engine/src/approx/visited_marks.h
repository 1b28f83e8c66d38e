// The per-thread scratch of a layer walk: the visited marks and the walk's
// work lists.
//
// Visited marks are one 16-bit stamp per slot; a slot is visited when its
// stamp equals the current stamp. Starting a walk bumps the current stamp
// instead of clearing, so a walk costs no allocation and no clearing, except
// a full clear once every 65,535 walks on a thread. The scratch belongs to
// the thread, serves every index it touches, grows to the largest slot count
// seen and never shrinks.
#pragma once

#include <cstdint>
#include <vector>

namespace lumora {

// A walk's heap entry: `order` packs the distance's order key (high half)
// and the slot (low half), so one integer comparison orders by distance,
// then slot.
struct OrderedCandidate {
  uint64_t order;
  float distance;
};

// Exclusive use of the calling thread's scratch for one walk over `count`
// slots. Nesting two walks on one thread is an internal fault.
class VisitedWalk {
 public:
  explicit VisitedWalk(uint64_t count);
  ~VisitedWalk();
  VisitedWalk(const VisitedWalk&) = delete;
  VisitedWalk& operator=(const VisitedWalk&) = delete;

  // Marks `slot` visited; returns whether it already was.
  bool test_and_mark(uint32_t slot) {
    uint16_t& stamp = stamps_[slot];
    const bool seen = stamp == current_;
    stamp = current_;
    return seen;
  }

  const void* stamp_address(uint32_t slot) const { return stamps_ + slot; }

  // Work lists of the walk, empty at its start.
  std::vector<uint64_t>& frontier() { return *frontier_; }
  std::vector<OrderedCandidate>& nearest() { return *nearest_; }
  std::vector<uint32_t>& fresh() { return *fresh_; }
  std::vector<float>& fresh_distances() { return *fresh_distances_; }

 private:
  uint16_t* stamps_;
  uint16_t current_;
  std::vector<uint64_t>* frontier_;
  std::vector<OrderedCandidate>* nearest_;
  std::vector<uint32_t>* fresh_;
  std::vector<float>* fresh_distances_;
};

}  // namespace lumora
