// The chooser must settle on the fastest way, keep trying each other one so
// that it notices when the machine changes, and keep scan sizes apart.
#include "scan_choice.h"

#include <gtest/gtest.h>

#include <array>

namespace lumora {
namespace {

constexpr size_t kBig = size_t{64} << 20;

// The first `count` ways.
ScanWays first(size_t count) { return (ScanWays{1} << count) - 1; }

// How many of `scans` picks for `bytes` among `ways` took each way.
std::array<uint32_t, kScanWays> picks(ScanChooser& chooser, size_t bytes, ScanWays ways,
                                      uint32_t scans) {
  std::array<uint32_t, kScanWays> taken{};
  for (uint32_t i = 0; i < scans; ++i) {
    const ScanChooser::Pick pick = chooser.pick(bytes, ways);
    EXPECT_TRUE(pick.timed);
    ++taken[static_cast<size_t>(pick.way)];
  }
  return taken;
}

ScanWay way(size_t w) { return static_cast<ScanWay>(w); }

TEST(ScanChooser, SmallScansShareTheQueryUntimed) {
  ScanChooser chooser;
  const ScanChooser::Pick pick = chooser.pick(ScanChooser::kMinTimedBytes - 1, first(kScanWays));
  EXPECT_EQ(pick.way, ScanWay::kCached);
  EXPECT_FALSE(pick.timed);
}

TEST(ScanChooser, MeasuresEachThenPrefersTheFastestAndFollowsAChange) {
  ScanChooser chooser;
  // Way 2 fastest, then way 0; way 3 is not among those offered, and
  // neither is way 4.
  const ScanWays offered = first(kScanWays) & ~way_bit(way(3)) & ~way_bit(way(4));
  const uint64_t times[] = {7'000'000, 9'000'000, 6'000'000, 0, 0, 8'000'000};
  for (size_t w = 0; w < kScanWays; ++w) {
    if ((offered & way_bit(way(w))) == 0) continue;
    EXPECT_EQ(chooser.pick(kBig, offered).way, way(w));
    chooser.record(kBig, way(w), times[w]);
  }
  const uint32_t rounds = 3 * 10 * ScanChooser::kExploreEvery;
  // Every other way is tried in turn on every kExploreEvery-th scan.
  EXPECT_EQ(picks(chooser, kBig, offered, rounds),
            (std::array<uint32_t, kScanWays>{10, 10, 450, 0, 0, 10}));
  // The machine changes: way 2 slows down over a few scans to twice way 0's
  // time, and way 0 takes over; way 2 now takes every other of its turns.
  for (int i = 0; i < 8; ++i) chooser.record(kBig, way(2), 20'000'000);
  EXPECT_EQ(picks(chooser, kBig, offered, rounds),
            (std::array<uint32_t, kScanWays>{455, 10, 5, 0, 0, 10}));
}

TEST(ScanChooser, AWayManyTimesSlowerIsTriedOnFewerTurns) {
  ScanChooser chooser;
  chooser.record(kBig, way(0), 1'000'000);
  chooser.record(kBig, way(1), 4'000'000);
  const uint32_t turns = 40;
  EXPECT_EQ(picks(chooser, kBig, first(2), turns * ScanChooser::kExploreEvery),
            (std::array<uint32_t, kScanWays>{630, 10, 0, 0, 0, 0}));
}

TEST(ScanChooser, SizeClassesAreKeptApart) {
  ScanChooser chooser;
  for (size_t w = 0; w < 2; ++w) chooser.record(kBig, way(w), 9'000'000 - w * 8'000'000);
  // A scan of another size class has measured nothing yet.
  EXPECT_EQ(chooser.pick(kBig / 4, first(2)).way, way(0));
  chooser.record(kBig / 4, way(0), 1'000'000);
  EXPECT_EQ(chooser.pick(kBig / 4, first(2)).way, way(1));
  // Times are kept per byte, so any size within the class shares them.
  chooser.record(kBig / 4, way(1), 500'000);
  EXPECT_EQ(chooser.pick(kBig / 4 + kBig / 8, first(2)).way, way(1));
}

TEST(ScanChooser, WaysOfferedFollowTheMetricDimensionAndRows) {
  alignas(64) static const float kRows[16] = {};
  const ScanWays always = first(4);
  const ScanWays split = rows_take_narrower_form(kRows + 8) ? way_bit(ScanWay::kCachedSplitLoads) : 0;
  EXPECT_FALSE(rows_take_narrower_form(kRows));
  EXPECT_EQ(scan_ways(Metric::kL2, 128, kRows), always | way_bit(ScanWay::kRejecting));
  EXPECT_EQ(scan_ways(Metric::kL2, 8, kRows), always);
  EXPECT_EQ(scan_ways(Metric::kDot, 128, kRows), always);
  EXPECT_EQ(scan_ways(Metric::kCosine, 128, kRows + 8), always | split);
  EXPECT_EQ(scan_ways(Metric::kL2, 128, kRows + 8),
            always | way_bit(ScanWay::kRejecting) | split);
}

}  // namespace
}  // namespace lumora
