// VisitedMarks: the per-thread set of slots a layer walk has visited.
//
// One 16-bit stamp per slot; a slot is visited when its stamp equals the
// current stamp. Starting a walk bumps the current stamp instead of clearing,
// so a walk costs no allocation and no clearing, except a full clear once
// every 65,535 walks on a thread. The marks belong to the thread, serve every
// index it touches, grow to the largest slot count seen and never shrink.
#pragma once

#include <cstdint>
#include <vector>

namespace lumora {

// Exclusive use of the calling thread's marks for one walk over `count`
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

  bool visited(uint32_t slot) const { return stamps_[slot] == current_; }

 private:
  uint16_t* stamps_;
  uint16_t current_;
};

}  // namespace lumora
