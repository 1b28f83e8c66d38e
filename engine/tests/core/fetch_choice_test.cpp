// The chooser must settle on the faster way, keep trying the other one so
// that it notices when the machine changes, and keep scan sizes apart.
#include "fetch_choice.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

constexpr size_t kBig = size_t{64} << 20;

// How many of `scans` picks for `bytes` fetch by software prefetch.
uint32_t software_picks(FetchChooser& chooser, size_t bytes, uint32_t scans) {
  uint32_t software = 0;
  for (uint32_t i = 0; i < scans; ++i) {
    const FetchChooser::Pick pick = chooser.pick(bytes);
    EXPECT_TRUE(pick.timed);
    software += pick.way == RowFetch::kSoftware;
  }
  return software;
}

TEST(FetchChooser, SmallScansPrefetchUntimed) {
  FetchChooser chooser;
  const FetchChooser::Pick pick = chooser.pick(FetchChooser::kMinTimedBytes - 1);
  EXPECT_EQ(pick.way, RowFetch::kSoftware);
  EXPECT_FALSE(pick.timed);
}

TEST(FetchChooser, MeasuresBothThenPrefersTheFasterAndFollowsAChange) {
  FetchChooser chooser;
  const uint32_t rounds = 10 * FetchChooser::kExploreEvery;
  EXPECT_EQ(chooser.pick(kBig).way, RowFetch::kSoftware);
  chooser.record(kBig, RowFetch::kSoftware, 9'000'000);
  EXPECT_EQ(chooser.pick(kBig).way, RowFetch::kHardware);
  chooser.record(kBig, RowFetch::kHardware, 6'000'000);
  // Hardware is faster: software only on every kExploreEvery-th scan.
  EXPECT_EQ(software_picks(chooser, kBig, rounds), 10u);
  // The machine changes: hardware slows down over a few scans.
  for (int i = 0; i < 8; ++i) chooser.record(kBig, RowFetch::kHardware, 20'000'000);
  EXPECT_EQ(software_picks(chooser, kBig, rounds), rounds - 10);
}

TEST(FetchChooser, SizeClassesAreKeptApart) {
  FetchChooser chooser;
  chooser.record(kBig, RowFetch::kSoftware, 9'000'000);
  chooser.record(kBig, RowFetch::kHardware, 1'000'000);
  // A scan of another size class has measured nothing yet.
  EXPECT_EQ(chooser.pick(kBig / 4).way, RowFetch::kSoftware);
  chooser.record(kBig / 4, RowFetch::kSoftware, 1'000'000);
  EXPECT_EQ(chooser.pick(kBig / 4).way, RowFetch::kHardware);
  // Times are kept per byte, so any size within the class shares them.
  chooser.record(kBig / 4, RowFetch::kHardware, 500'000);
  EXPECT_EQ(chooser.pick(kBig / 4 + kBig / 8).way, RowFetch::kHardware);
}

}  // namespace
}  // namespace lumora
