// The loop both wide forms of the integer products (inner_products.h) run
// around their blocks of rows: blocks of kRows rows against a panel, in
// passes of kPassPairs value pairs so that a pass reads only that much of
// the panel for every block and it stays in the first-level cache however
// long the vectors are; each sum goes on where the last pass left it,
// through `out`. Each wide unit instantiates it with its own flags, so it
// has internal linkage: no unit may end up running another's copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "inner_products.h"

namespace lumora {

// block(panel, rows, begin, end, out) adds the products of pairs [begin,
// end) of kRows rows to their sums at out (starting from zero when begin is
// 0). The last rows go in a block of their own, the last one repeated to
// fill it; the repeats' sums are dropped.
template <size_t kRows, size_t kPassPairs, typename Block>
static inline void products_in_passes(const int16_t* panel, const int16_t* const* rows,
                                      size_t count, size_t pairs, int32_t* out, Block block) {
  if (count == 0) return;
  const size_t whole = count - count % kRows;
  const int16_t* last[kRows];
  for (size_t r = 0; r < kRows; ++r) last[r] = rows[std::min(whole + r, count - 1)];
  int32_t scratch[kRows * kPanelQueries];
  size_t begin = 0;
  do {  // once at least, so that no pairs give zeros
    const size_t end = std::min(pairs, begin + kPassPairs);
    for (size_t r = 0; r < whole; r += kRows) {
      block(panel, rows + r, begin, end, out + r * kPanelQueries);
    }
    if (whole < count) block(panel, last, begin, end, scratch);
    begin = end;
  } while (begin < pairs);
  if (whole < count) {
    std::copy(scratch, scratch + (count - whole) * kPanelQueries, out + whole * kPanelQueries);
  }
}

}  // namespace lumora
