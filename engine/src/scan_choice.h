// Which way a single-query scan reads its rows.
//
// Every way gives the same hits; they differ in speed, and which is fastest
// depends on the machine, its load and the rows:
//  - the kernel: one that keeps many rows' sums in flight while rows stream
//    in from memory, or one that shares each load of the query among more
//    rows, which pays while the rows come from the caches; over rows that
//    start part-way into a cache line, that one comes in two forms (the
//    AVX2 one, or the AVX-512 one with its loads split in halves), and
//    which is faster depends on the cache the rows come from;
//  - the fetch: the scan asks for the rows ahead itself (software prefetch
//    into L1), or leaves them to the hardware prefetcher. Software prefetch
//    holds one of the core's few fill buffers per line until the line
//    arrives; the hardware prefetcher keeps more lines in flight but is
//    throttled when memory is busy. On one shared virtual machine either was
//    the faster at some times, the better changing with the load on the host;
//  - for L2, whether rows are tested on partial sums and left unread once
//    they cannot enter (l2_scan.h): that saves reading rows far from the
//    query (tight clusters), and costs more than it saves where most rows
//    are about as far as the hits (an isotropic mixture).
// So the scans time the ways and take the fastest, trying the others again
// now and then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "metric.h"

namespace lumora {

enum class ScanWay : uint8_t {
  kStreamingPrefetched,  // streaming_block_kernel_for, software prefetch
  kStreaming,            // streaming_block_kernel_for, hardware prefetcher alone
  kCachedPrefetched,     // in_cache_block_kernel_for, software prefetch
  kCached,               // in_cache_block_kernel_for, hardware prefetcher alone
  kRejecting,            // L2: partial sums tested against the bound
  kCachedSplitLoads,     // split_in_cache_block_kernel_for, hardware prefetcher alone
};
inline constexpr size_t kScanWays = 6;

// A set of ways: bit w stands for ScanWay w.
using ScanWays = uint32_t;
constexpr ScanWays way_bit(ScanWay way) { return ScanWays{1} << static_cast<size_t>(way); }

// The ways a scan under `metric` at `dim` values a row, over rows starting
// at `rows`, can take: the four kernels-and-fetches always, kRejecting
// where the partial-sum test applies, and kCachedSplitLoads where the rows
// take a narrower form (rows_take_narrower_form).
ScanWays scan_ways(Metric metric, size_t dim, const float* rows);

// Keeps, per size class of scan (powers of two of bytes read), the recent
// time per byte of each way, and picks the fastest. Thread-safe: concurrent
// scans may lose each other's updates, which only delays the choice.
class ScanChooser {
 public:
  // Scans of fewer bytes take kCached, untimed: their rows mostly come from
  // L1 and L2, where sharing the query's loads pays and prefetching does
  // not.
  static constexpr size_t kMinTimedBytes = size_t{1} << 18;
  // One scan in this many tries one of the slower ways, each in turn; a
  // way r times slower than the fastest is tried on one in r of its turns.
  static constexpr uint32_t kExploreEvery = 16;

  // The way the next scan of `bytes` bytes should take among `ways` (which
  // holds kCached), and whether it should be timed and reported.
  struct Pick {
    ScanWay way;
    bool timed;
  };
  Pick pick(size_t bytes, ScanWays ways);

  // A timed scan of `bytes` bytes that took `way` took `nanoseconds`.
  void record(size_t bytes, ScanWay way, uint64_t nanoseconds);

 private:
  static constexpr size_t kClasses = 64;
  struct SizeClass {
    std::atomic<uint32_t> scans{0};
    // Per way: a moving average of picoseconds per KiB, 0 until measured.
    std::atomic<uint64_t> picos_per_kib[kScanWays] = {};
  };
  static size_t class_of(size_t bytes);

  SizeClass classes_[kClasses];
};

// The chooser the exact scans under `metric` over rows starting at `rows`
// share: each metric has its own kernels, and so has each placement of the
// rows that takes another form (rows_take_narrower_form), so each its own
// times.
ScanChooser& scan_chooser(Metric metric, const float* rows);

}  // namespace lumora
