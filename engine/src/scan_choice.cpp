#include "scan_choice.h"

#include <algorithm>
#include <bit>

#include "scan_parts.h"

namespace lumora {

ScanWays scan_ways(Metric metric, size_t dim, const float* rows) {
  ScanWays ways = way_bit(ScanWay::kStreamingPrefetched) | way_bit(ScanWay::kStreaming) |
                  way_bit(ScanWay::kCachedPrefetched) | way_bit(ScanWay::kCached);
  if (scan_parts::rejects_early(metric, dim)) ways |= way_bit(ScanWay::kRejecting);
  if (rows_take_narrower_form(rows)) ways |= way_bit(ScanWay::kCachedSplitLoads);
  return ways;
}

size_t ScanChooser::class_of(size_t bytes) { return std::bit_width(bytes) - 1; }

ScanChooser::Pick ScanChooser::pick(size_t bytes, ScanWays ways) {
  if (bytes < kMinTimedBytes) return {ScanWay::kCached, false};
  SizeClass& size_class = classes_[class_of(bytes)];
  // Each way is measured once before any is preferred.
  uint64_t times[kScanWays] = {};
  size_t fastest = kScanWays;
  for (size_t w = 0; w < kScanWays; ++w) {
    if ((ways & way_bit(static_cast<ScanWay>(w))) == 0) continue;
    times[w] = size_class.picos_per_kib[w].load(std::memory_order_relaxed);
    if (times[w] == 0) return {static_cast<ScanWay>(w), true};
    if (fastest == kScanWays || times[w] < times[fastest]) fastest = w;
  }
  const Pick keep{static_cast<ScanWay>(fastest), true};
  const uint32_t scan = size_class.scans.fetch_add(1, std::memory_order_relaxed);
  const ScanWays others = ways & ~way_bit(keep.way);
  if (others == 0 || scan % kExploreEvery != kExploreEvery - 1) return keep;
  // The slower ways in turn: the n-th exploring scan falls to the n-th of
  // them. A way r times slower than the fastest takes one in r of its
  // turns, so that trying it costs about what trying a way nearly as fast
  // does: a way several times slower (the rejecting scan's rivals on tight
  // clusters) would otherwise cost a large share of the scans' time.
  const uint32_t turn = scan / kExploreEvery;
  const auto count = static_cast<uint32_t>(std::popcount(others));
  ScanWays left = others;
  for (uint32_t n = turn % count; n > 0; --n) left &= left - 1;
  const auto other = static_cast<size_t>(std::countr_zero(left));
  const uint64_t slower = times[other] / times[fastest];
  if ((turn / count) % slower != 0) return keep;
  return {static_cast<ScanWay>(other), true};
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

ScanChooser& scan_chooser(Metric metric, const float* rows) {
  static ScanChooser choosers[2][3];
  return choosers[rows_take_narrower_form(rows)][static_cast<size_t>(metric)];
}

}  // namespace lumora
