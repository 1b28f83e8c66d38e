// Search hits, the distance order, the hit order and bounded selection.
//
// The distance order is total on all float32 values: ordinary values (finite
// and +inf) numerically with +0 == -0, then -inf, then NaN (NaNs among
// themselves by their IEEE totalOrder key). The hit order breaks distance ties
// by the smaller id, so a ranking never depends on insertion order.
// distance_key encodes the same order as an unsigned integer, for callers
// that sort or heap many distances at once.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "internal_fault.h"

namespace lumora {

struct SearchHit {
  uint64_t id;
  float distance;
};

namespace ranking_detail {

// 0 ordinary, 1 -inf, 2 NaN.
inline int distance_class(float x) {
  if (std::isnan(x)) return 2;
  return x == -std::numeric_limits<float>::infinity() ? 1 : 0;
}

inline int32_t nan_key(float x) {
  const int32_t bits = std::bit_cast<int32_t>(x);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

bool distance_less_slow(float a, float b);

}  // namespace ranking_detail

// True when `a` comes strictly before `b` in the distance order.
inline bool distance_less(float a, float b) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  if (a < b) return a != kNegInf;  // -inf ranks after every ordinary value
  if (!std::isnan(a) && !std::isnan(b)) [[likely]]
    return b == kNegInf && a != kNegInf;
  return ranking_detail::distance_less_slow(a, b);
}

inline bool distance_equal(float a, float b) {
  return !distance_less(a, b) && !distance_less(b, a);
}

// A key whose unsigned order is the distance order: ordinary values
// numerically (+0 and -0 alike), then -infinity, then NaNs by their
// totalOrder key. Equal keys mean equal distances.
inline uint32_t distance_key(float distance) {
  uint32_t bits = std::bit_cast<uint32_t>(distance);
  if ((bits & 0x7FFFFFFFu) == 0) bits = 0;  // -0 ranks as +0
  // The usual sortable form: every float in IEEE totalOrder.
  const uint32_t sortable = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
  constexpr uint32_t kNegInf = 0x007FFFFFu;   // sortable form of -infinity
  constexpr uint32_t kPosNan = 0xFF800001u;   // smallest sortable +NaN
  if (sortable > kNegInf && sortable < kPosNan) return sortable - (kNegInf + 1);  // ordinary
  if (sortable == kNegInf) return 0xFF000001u;  // right after +infinity
  if (sortable < kNegInf) return sortable + 0xFF000002u;  // -NaNs, then +NaNs unchanged
  return sortable;
}

// True when hit `x` precedes hit `y`: closer, or as close with a smaller id.
inline bool hit_less(const SearchHit& x, const SearchHit& y) {
  if (distance_less(x.distance, y.distance)) return true;
  if (distance_less(y.distance, x.distance)) return false;
  return x.id < y.id;
}

// Replaces the top of a max-heap (as std::make_heap orders it by `less`)
// with `value`, which must not come after it: `value` sinks from the top in
// one pass, where pop_heap then push_heap would take two. Which heap of the
// same elements results may differ from theirs, never the elements.
template <typename T, typename Less>
void replace_heap_top(std::vector<T>& heap, const T& value, Less less) {
  const size_t size = heap.size();
  size_t hole = 0;
  for (size_t child = 1; child < size; child = 2 * hole + 1) {
    if (child + 1 < size && less(heap[child], heap[child + 1])) ++child;
    if (!less(value, heap[child])) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = value;
}

// Sorts hits ascending in the hit order. The hit order is total on a result
// (ids are unique), so the sort algorithm cannot change the outcome.
void sort_hits(std::vector<SearchHit>& hits);

// Keeps the best `capacity` hits offered, in a max-heap whose top is the worst
// kept hit. Memory grows with the hits kept, never with `capacity` itself.
class BoundedSelection {
 public:
  // Callers reject k == 0 before scanning; an empty selection would have no
  // top to compare offers with.
  explicit BoundedSelection(uint64_t capacity) : capacity_(capacity) {
    check_invariant(capacity >= 1, "bounded selection needs a capacity of at least 1");
  }

  void offer(const SearchHit& hit) {
    const Kept kept{hit.id, hit.distance, distance_key(hit.distance)};
    if (heap_.size() < capacity_) {
      push(kept);
    } else if (precedes(kept, heap_.front())) {
      // The kept set is what counts: take_sorted's order is total.
      replace_heap_top(heap_, kept, precedes);
    }
  }

  // Once full, an offer that does not precede worst() is discarded, so a scan
  // can rule out most rows by their distance alone before making a hit.
  bool full() const { return heap_.size() >= capacity_; }
  SearchHit worst() const { return {heap_.front().id, heap_.front().distance}; }

  // The kept hits, ascending in the hit order. Leaves the selection empty.
  std::vector<SearchHit> take_sorted();

 private:
  // A hit with its distance_key: (key, id) in integer order is the hit
  // order, and the heap compares it without distance_less's special cases.
  struct Kept {
    uint64_t id;
    float distance;
    uint32_t key;
  };
  static bool precedes(const Kept& a, const Kept& b) {
    return a.key != b.key ? a.key < b.key : a.id < b.id;
  }

  void push(const Kept& kept);

  uint64_t capacity_;
  std::vector<Kept> heap_;
};

}  // namespace lumora
