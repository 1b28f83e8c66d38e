#include "scan_choice.h"

#include <algorithm>
#include <bit>

#include "scan_parts.h"

namespace lumora {

size_t scan_ways(Metric metric, size_t dim) {
  return scan_parts::rejects_early(metric, dim) ? kScanWays : kScanWays - 1;
}

size_t ScanChooser::class_of(size_t bytes) { return std::bit_width(bytes) - 1; }

ScanChooser::Pick ScanChooser::pick(size_t bytes, size_t ways) {
  if (bytes < kMinTimedBytes) return {ScanWay::kCached, false};
  SizeClass& size_class = classes_[class_of(bytes)];
  // Each way is measured once before any is preferred.
  size_t fastest = 0;
  uint64_t fastest_time = 0;
  for (size_t w = 0; w < ways; ++w) {
    const uint64_t time = size_class.picos_per_kib[w].load(std::memory_order_relaxed);
    if (time == 0) return {static_cast<ScanWay>(w), true};
    if (w == 0 || time < fastest_time) {
      fastest = w;
      fastest_time = time;
    }
  }
  const uint32_t scan = size_class.scans.fetch_add(1, std::memory_order_relaxed);
  if (ways == 1 || scan % kExploreEvery != kExploreEvery - 1) {
    return {static_cast<ScanWay>(fastest), true};
  }
  // The slower ways in turn: the n-th exploring scan skips over the fastest.
  const size_t other = (scan / kExploreEvery) % (ways - 1);
  return {static_cast<ScanWay>(other < fastest ? other : other + 1), true};
}

void ScanChooser::record(size_t bytes, ScanWay way, uint64_t nanoseconds) {
  if (bytes < kMinTimedBytes) return;
  std::atomic<uint64_t>& average =
      classes_[class_of(bytes)].picos_per_kib[static_cast<size_t>(way)];
  // At least 1, so that a measured way is never taken for an unmeasured one.
  const uint64_t sample = std::max<uint64_t>(1, nanoseconds * 1000 / (bytes >> 10));
  const uint64_t old = average.load(std::memory_order_relaxed);
  // The last eight scans of a way weigh most: the better way changes with
  // the machine's load, within seconds.
  average.store(old == 0 ? sample : old - old / 8 + sample / 8, std::memory_order_relaxed);
}

ScanChooser& scan_chooser(Metric metric) {
  static ScanChooser choosers[3];
  return choosers[static_cast<size_t>(metric)];
}

}  // namespace lumora
