/*
 * Lends the thread's single scratch to one walk: the constructor claims it and picks a new stamp,
 * the destructor only releases it, so the buffers keep their capacity.
 */
#include "approx/visited_marks.h"

#include <algorithm>

#include "internal_fault.h"

namespace lumora {

namespace {

struct WalkScratch {
  std::vector<uint16_t> stamps;
  uint16_t current = 0;
  bool in_use = false;
  std::vector<uint64_t> frontier;
  std::vector<OrderedCandidate> nearest;
  std::vector<uint32_t> fresh;
  std::vector<float> fresh_distances;
};

thread_local WalkScratch scratch;

}  // namespace

VisitedWalk::VisitedWalk(uint64_t count) {
  WalkScratch& s = scratch;  // one thread-local lookup per walk
  check_invariant(!s.in_use, "visited marks used re-entrantly");
  if (s.stamps.size() < count) s.stamps.resize(count, 0);
  // Stamp 0 marks slots no walk has touched, so no walk may use it: when 65,535 wraps to 0, old
  // stamps are cleared and numbering restarts at 1.
  if (++s.current == 0) {
    std::fill(s.stamps.begin(), s.stamps.end(), 0);
    s.current = 1;
  }
  s.in_use = true;
  s.frontier.clear();
  s.nearest.clear();
  s.fresh.clear();
  stamps_ = s.stamps.data();
  current_ = s.current;
  frontier_ = &s.frontier;
  nearest_ = &s.nearest;
  fresh_ = &s.fresh;
  fresh_distances_ = &s.fresh_distances;
}

VisitedWalk::~VisitedWalk() { scratch.in_use = false; }

}  // namespace lumora
