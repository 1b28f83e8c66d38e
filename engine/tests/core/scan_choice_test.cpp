// The chooser must settle on the fastest way, keep trying each other one so
// that it notices when the machine changes, and keep scan sizes apart.
#include "scan_choice.h"

#include <gtest/gtest.h>

#include <array>

namespace lumora {
namespace {

constexpr size_t kBig = size_t{64} << 20;

// How many of `scans` picks for `bytes` among `ways` ways took each way.
std::array<uint32_t, kScanWays> picks(ScanChooser& chooser, size_t bytes, size_t ways,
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
  const ScanChooser::Pick pick = chooser.pick(ScanChooser::kMinTimedBytes - 1, kScanWays);
  EXPECT_EQ(pick.way, ScanWay::kCached);
  EXPECT_FALSE(pick.timed);
}

TEST(ScanChooser, MeasuresEachThenPrefersTheFastestAndFollowsAChange) {
  ScanChooser chooser;
  // Way 2 fastest, then way 0; the L2-only way is not among the four.
  const uint64_t times[] = {7'000'000, 9'000'000, 6'000'000, 8'000'000};
  for (size_t w = 0; w < 4; ++w) {
    EXPECT_EQ(chooser.pick(kBig, 4).way, way(w));
    chooser.record(kBig, way(w), times[w]);
  }
  const uint32_t rounds = 3 * 10 * ScanChooser::kExploreEvery;
  // Every other way is tried in turn on every kExploreEvery-th scan.
  EXPECT_EQ(picks(chooser, kBig, 4, rounds), (std::array<uint32_t, kScanWays>{10, 10, 450, 10, 0}));
  // The machine changes: way 2 slows down over a few scans, and way 0 takes over.
  for (int i = 0; i < 8; ++i) chooser.record(kBig, way(2), 20'000'000);
  EXPECT_EQ(picks(chooser, kBig, 4, rounds)[0], 450u);
}

TEST(ScanChooser, SizeClassesAreKeptApart) {
  ScanChooser chooser;
  for (size_t w = 0; w < 2; ++w) chooser.record(kBig, way(w), 9'000'000 - w * 8'000'000);
  // A scan of another size class has measured nothing yet.
  EXPECT_EQ(chooser.pick(kBig / 4, 2).way, way(0));
  chooser.record(kBig / 4, way(0), 1'000'000);
  EXPECT_EQ(chooser.pick(kBig / 4, 2).way, way(1));
  // Times are kept per byte, so any size within the class shares them.
  chooser.record(kBig / 4, way(1), 500'000);
  EXPECT_EQ(chooser.pick(kBig / 4 + kBig / 8, 2).way, way(1));
}

TEST(ScanChooser, OnlyL2AtPrefixTestedDimensionsRejects) {
  EXPECT_EQ(scan_ways(Metric::kL2, 128), kScanWays);
  EXPECT_EQ(scan_ways(Metric::kL2, 8), kScanWays - 1);
  EXPECT_EQ(scan_ways(Metric::kDot, 128), kScanWays - 1);
  EXPECT_EQ(scan_ways(Metric::kCosine, 128), kScanWays - 1);
}

}  // namespace
}  // namespace lumora
