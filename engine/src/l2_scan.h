// The single-query L2 scan with early rejection: scan_nearest's path for L2
// at the dimensions scan_parts::rejects_early covers. Its rules:
//
// - Exact. Every row is scored by l2_with_bound against the threshold that
//   scan_parts::rejection_threshold derives from the selection's bound; a
//   row is dropped at its first partial sum above it (scan_parts.h proves
//   such a row could not enter the selection), and a row read to the end
//   gets the kernel's bits. Rows scored plainly get the same bits from the
//   streaming block kernel, so the hits are those of one kernel call per row.
// - Stages. The partial sums are taken after the first kPrefix values, then
//   every kStage more. A row starting mid-line (32 bytes into a cache line,
//   as a disk store's rows do) is first tested on its first kShortPrefix
//   values, which end on a line boundary, then by the kernel from its second
//   stage on.
// - Blocks. Rows go in blocks of kBlockRows; each block counts how deep its
//   tested rows were read (StageCounts) and that plans the next block:
//   * staged, every row tested, while the rows were read to less than two
//     thirds of their length on average; otherwise plain: the streaming block
//     kernel scores the rows between two tested ones, whole groups a call,
//     and one row in kSampleEvery is still tested so the counts follow the
//     data (where most rows are read whole, as in data without tight
//     clusters, the partial sums only cost time);
//   * prefetch depth: a staged block prefetches, about kPrefetchBytes of rows
//     ahead, the part of each row that covered three rows in four of the last
//     block (the whole row when that was the end).
// - The first block is staged and prefetches whole rows.
#pragma once

#include <cstdint>
#include <vector>

#include "exact_scan.h"
#include "ranking.h"

namespace lumora {

// `query` holds `rows.dim` finite values; k >= 1; rows.dim is one that
// scan_parts::rejects_early accepts for L2.
std::vector<SearchHit> scan_l2_rejecting(const StoredRows& rows, const float* query, uint64_t k);

}  // namespace lumora
