#include "fetch_choice.h"

#include <algorithm>
#include <bit>

namespace lumora {

namespace {

size_t index_of(RowFetch way) { return way == RowFetch::kSoftware ? 0 : 1; }

RowFetch other(RowFetch way) {
  return way == RowFetch::kSoftware ? RowFetch::kHardware : RowFetch::kSoftware;
}

}  // namespace

size_t FetchChooser::class_of(size_t bytes) { return std::bit_width(bytes) - 1; }

FetchChooser::Pick FetchChooser::pick(size_t bytes) {
  if (bytes < kMinTimedBytes) return {RowFetch::kSoftware, false};
  SizeClass& size_class = classes_[class_of(bytes)];
  const uint64_t software = size_class.picos_per_kib[0].load(std::memory_order_relaxed);
  const uint64_t hardware = size_class.picos_per_kib[1].load(std::memory_order_relaxed);
  // Each way is measured once before any is preferred.
  if (software == 0) return {RowFetch::kSoftware, true};
  if (hardware == 0) return {RowFetch::kHardware, true};
  const RowFetch faster = software <= hardware ? RowFetch::kSoftware : RowFetch::kHardware;
  const uint32_t scan = size_class.scans.fetch_add(1, std::memory_order_relaxed);
  return {scan % kExploreEvery == kExploreEvery - 1 ? other(faster) : faster, true};
}

void FetchChooser::record(size_t bytes, RowFetch way, uint64_t nanoseconds) {
  if (bytes < kMinTimedBytes) return;
  std::atomic<uint64_t>& average = classes_[class_of(bytes)].picos_per_kib[index_of(way)];
  // At least 1, so that a measured way is never taken for an unmeasured one.
  const uint64_t sample = std::max<uint64_t>(1, nanoseconds * 1000 / (bytes >> 10));
  const uint64_t old = average.load(std::memory_order_relaxed);
  // The last eight scans of a way weigh most: the better way changes with
  // the machine's load, within seconds.
  average.store(old == 0 ? sample : old - old / 8 + sample / 8, std::memory_order_relaxed);
}

FetchChooser& row_fetch_chooser() {
  static FetchChooser chooser;
  return chooser;
}

}  // namespace lumora
