/*
 * Out-of-line parts of the ranking: distance comparison once a NaN is involved, hit sorting, and
 * the bounded selection's growth and final drain.
 */
#include "ranking.h"

#include <algorithm>

namespace lumora {

namespace ranking_detail {

bool distance_less_slow(float a, float b) {
  const int class_a = distance_class(a), class_b = distance_class(b);
  if (class_a != class_b) return class_a < class_b;
  // Negative NaNs keep negative keys, so they rank before positive ones.
  if (class_a == 2) return nan_key(a) < nan_key(b);
  return false;  // both -inf
}

}  // namespace ranking_detail

void sort_hits(std::vector<SearchHit>& hits) { std::sort(hits.begin(), hits.end(), hit_less); }

void BoundedSelection::push(const Kept& kept) {
  heap_.push_back(kept);
  std::push_heap(heap_.begin(), heap_.end(), precedes);
}

std::vector<SearchHit> BoundedSelection::take_sorted() {
  // Needs the heap that push and offer maintain under this same comparison; leaves the best hit
  // first.
  std::sort_heap(heap_.begin(), heap_.end(), precedes);
  std::vector<SearchHit> hits;
  hits.reserve(heap_.size());
  for (const Kept& kept : heap_) hits.push_back({kept.id, kept.distance});
  heap_.clear();
  return hits;
}

}  // namespace lumora
