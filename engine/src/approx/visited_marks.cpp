#include "approx/visited_marks.h"

#include <algorithm>

#include "internal_fault.h"

namespace lumora {

namespace {

struct VisitedMarks {
  std::vector<uint16_t> stamps;
  uint16_t current = 0;
  bool in_use = false;
};

thread_local VisitedMarks marks;

}  // namespace

VisitedWalk::VisitedWalk(uint64_t count) {
  check_invariant(!marks.in_use, "visited marks used re-entrantly");
  if (marks.stamps.size() < count) marks.stamps.resize(count, 0);
  if (++marks.current == 0) {
    std::fill(marks.stamps.begin(), marks.stamps.end(), 0);
    marks.current = 1;
  }
  marks.in_use = true;
  stamps_ = marks.stamps.data();
  current_ = marks.current;
}

VisitedWalk::~VisitedWalk() { marks.in_use = false; }

}  // namespace lumora
