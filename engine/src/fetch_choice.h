// How a long scan brings in the rows it has not reached yet.
//
// Two ways, each faster on some machines and at some times: the scan asks
// for the rows ahead itself (software prefetch into L1), or leaves them to
// the hardware prefetcher. Software prefetch holds one of the core's few
// fill buffers per line until the line arrives; the hardware prefetcher
// keeps more lines in flight but is throttled when memory is busy. On one
// shared virtual machine either way was the faster at some times, the better
// of the two changing with the load on the host. So the scans time both and take the faster, trying the other again now and
// then. How the rows are fetched never changes what the scan computes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumora {

enum class RowFetch { kSoftware, kHardware };

// Keeps, per size class of scan (powers of two of bytes read), the recent
// time per byte of each way, and picks the faster. Thread-safe: concurrent
// scans may lose each other's updates, which only delays the choice.
class FetchChooser {
 public:
  // Scans of fewer bytes always use software prefetch, untimed: their rows
  // mostly come from L1 and L2, where either way costs next to nothing.
  // Larger ones come from L3 or memory, where the prefetch instructions
  // themselves (one per cache line) can cost more than they save.
  static constexpr size_t kMinTimedBytes = size_t{1} << 18;
  // One scan in this many tries the way that is slower so far.
  static constexpr uint32_t kExploreEvery = 16;

  // The way the next scan of `bytes` bytes should fetch, and whether it
  // should be timed and reported.
  struct Pick {
    RowFetch way;
    bool timed;
  };
  Pick pick(size_t bytes);

  // A timed scan of `bytes` bytes that fetched `way` took `nanoseconds`.
  void record(size_t bytes, RowFetch way, uint64_t nanoseconds);

 private:
  static constexpr size_t kClasses = 64;
  struct SizeClass {
    std::atomic<uint32_t> scans{0};
    // Per way: a moving average of picoseconds per KiB, 0 until measured.
    std::atomic<uint64_t> picos_per_kib[2] = {0, 0};
  };
  static size_t class_of(size_t bytes);

  SizeClass classes_[kClasses];
};

// The chooser the exact scans share.
FetchChooser& row_fetch_chooser();

}  // namespace lumora
