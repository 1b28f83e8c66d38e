#include "product_screen.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "inner_products.h"
#include "ranking.h"
#include "thread_pool.h"

namespace lumora {

namespace {

// ---- Why the screen is exact ----------------------------------------------
//
// Notation: n = dim, u = 2^-24, gamma(m) = m u / (1 - m u). For a query q and
// a row x, P = q.x and B = ||q|| ||x|| are exact real numbers; K is the
// kernel's distance of the pair (any form: scalar, AVX2, AVX-512), G the
// first pass's float inner product (inner_products.h), and nq2, nx2 the
// squared norms summed in double from the floats.
//
// Rounding model: a float operation returns x (1 + d) + e with |d| <= u and
// |e| <= 2^-150, e != 0 only for a result in the subnormal range (additions
// and subtractions are then exact). The range checks below keep every value
// away from overflow.
//
// Range. A vector is "bounded" when every |v_i| <= 2^50 (and, for COSINE,
// nq2 >= 2^-59). With n <= 2^16, every product, difference square and sum
// of the kernels and of the first pass is below 2^120, so none overflows and
// K, G are finite. A query that is not bounded is not screened: every row is
// scored by the kernel. A row that is not bounded is scored for every query
// and its bounds take no part in the thresholds.
//
// Sums. Each of the kernels' sums (L2: (x_i - q_i) rounded, squared and
// accumulated; DOT and COSINE's inner product; COSINE's squared norms) sends
// every term through at most n + 3 roundings, whatever the order: the
// difference (1), the product (1, or none apart from the addition when
// fused), and the additions on the term's path to the result, at most n - 1
// (a sum of n terms has at most n - 1 additions that do not add an exact
// zero; zero-initialised lanes and the scalar sums' start add nothing). So
// with h = gamma(n + 3)
//   |sum_f - sum| <= h * sum |t_i| + A,   A = (2n + 8) 2^-150 < 2^-132,
// the subnormal terms e each carried forward by at most a factor 2. In the
// first pass's chain every term goes through at most n roundings (n fused
// steps, the first onto an exact 0; or a rounded product and at most n - 1
// rounded sums), so |G - P| <= g * sum |q_i x_i| + A <= g B + A with
// g = gamma(n), by Cauchy-Schwarz. In double, products of floats are exact
// and the sums of n non-negative terms are within (n + 2) 2^-53 of their
// real values, so norm() = sqrt(nq2) (1 + (n + 2) 2^-53) >= ||q||. The few
// double operations that form E, the margins and the bounds below each
// round by 2^-53 of a value below 4 (nq2 + nx2) (L2) or 4 B (DOT); with the
// norms' own error all fit in delta = (n + 32) 2^-52 times nq2 + nx2, or
// times B. kTiny = 2^-110 covers every A.
//
// L2. S = ||q - x||^2 = ||q||^2 - 2P + ||x||^2 >= 0 and K = sum (x_i -
// q_i)^2 rounded: (1 - h) S - A <= K <= (1 + h) S + A. The estimate E =
// (nq2 + nx2) - 2G satisfies |E - S| <= e = 2 (g + delta) Nq Nx + delta
// (nq2 + nx2) + kTiny (Nq, Nx the norm bounds), so
//   low = (E - e)(1 - h) - kTiny <= K <= (E + e)(1 + h) + kTiny = high.
// DOT. K = -(q.x)_f, E = -G: |K - E| <= (h + g) B + 2A, so low/high = E -/+
// ((h + g + delta) Nq Nx + kTiny).
// COSINE. K = fl(1 - clamp(fl(D / fl(a b)))), D the kernel's inner product,
// a, b the form's norms (sqrt of a rounded sum of squares, rounded). With
// ||q||^2, ||x||^2 >= 2^-60 each A is below 2^-70 of what it is added to,
// so with t = h + 2^-70: a = ||q|| (1 + f), |f| <= t + 2u (the square root
// halves the sum's relative error, then rounds); w = fl(a b) = B (1 + o),
// |o| <= w0 = (1 + t + 2u)^2 (1 + u) - 1; and with c = P / B in [-1, 1],
//   |fl(D / w) - c| <= ((u + w0) + (h + 2^-70)(1 + u)) / (1 - w0).
// The clamp moves a value no further from c, and 1 - s rounds by at most
// 2u on [0, 2]. The estimate E = 1 - G / (sqrt(nq2) sqrt(nx2)) is within
// (g + 2^-70)(1 + delta) + delta of 1 - c. Their sum plus 2^-50 (the
// double operations on values below 4) is one margin m for every pair:
// low/high = E -/+ m.
//
// Selection. For a query, let H be the k-th smallest `high` among bounded
// rows seen so far, or the worst of k kernel distances kept so far when it is
// finite. At least k rows have K <= H, so a row with low > H has K > H and
// ranks after all of them: it cannot be among the k best, ties by id
// included (the comparison is strict). H only falls as rows are seen, so a
// row kept against an earlier H is merely scored for nothing. Every row not
// ruled out this way is scored by the kernel and offered to the query's
// bounded selection, which therefore ends with exactly the hits of scoring
// every row.

constexpr double kU = 0x1p-24;
constexpr float kMaxMagnitude = 0x1p50f;
constexpr double kMinCosineSquaredNorm = 0x1p-59;
constexpr double kTiny = 0x1p-110;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kMaxScreenedDim = size_t{1} << 16;

// Queries per task: panels of kPanelQueries sharing one pass over the rows.
constexpr size_t kPanelsPerTask = 4;
constexpr size_t kTaskQueries = kPanelsPerTask * kPanelQueries;
// Rows per tile: about this many bytes, re-read from cache by every panel.
constexpr size_t kTileBytes = 128 * 1024;
constexpr size_t kMaxTileRows = 1024;

// The smallest batch the screen pays for, and how few rows a query's k best
// must be among for it to rule out enough (measured in bench/bench.py batch).
constexpr uint64_t kMinQueries = 16;
constexpr uint64_t kMinRowsPerHit = 8;
constexpr uint64_t kMaxScreenedK = 4096;

double gamma(size_t m) {
  const double mu = static_cast<double>(m) * kU;
  return mu / (1.0 - mu);
}

// What the bounds need of one vector.
struct Facts {
  double squared;  // nq2: the squared norm summed in double
  double root;     // sqrt(squared)
  double norm;     // an upper bound of the exact norm
  bool bounded;    // within the range the proof covers
};

Facts facts_of(const float* v, size_t n, Metric metric) {
  double squared = 0.0;
  bool in_range = true;
  for (size_t i = 0; i < n; ++i) {
    const double x = v[i];
    squared += x * x;
    in_range &= std::fabs(v[i]) <= kMaxMagnitude;
  }
  const double root = std::sqrt(squared);
  const bool bounded = in_range && n <= kMaxScreenedDim &&
                       (metric != Metric::kCosine || squared >= kMinCosineSquaredNorm);
  return {squared, root, root * (1.0 + static_cast<double>(n + 2) * 0x1p-53), bounded};
}

// The margins of one batch, from the dimension alone (see above).
struct Margins {
  double product;  // times Nq Nx
  double squares;  // L2: times nq2 + nx2
  double kernel;   // L2: h
  double cosine;   // COSINE: the one margin of every pair
};

Margins margins_for(Metric metric, size_t n) {
  const double h = gamma(n + 3);
  const double g = gamma(n);
  const double delta = static_cast<double>(n + 32) * 0x1p-52;
  if (metric == Metric::kL2) return {2.0 * (g + delta), delta, h, 0.0};
  if (metric == Metric::kDot) return {h + g + delta, 0.0, 0.0, 0.0};
  const double t = h + 0x1p-70;
  const double w0 = (1.0 + t + 2.0 * kU) * (1.0 + t + 2.0 * kU) * (1.0 + kU) - 1.0;
  const double kernel_side = ((kU + w0) + (h + 0x1p-70) * (1.0 + kU)) / (1.0 - w0) + 2.0 * kU;
  const double estimate_side = (g + 0x1p-70) * (1.0 + delta) + delta;
  return {0.0, 0.0, 0.0, kernel_side + estimate_side + 0x1p-50};
}

struct Interval {
  double low, high;
};

template <Metric kMetric>
Interval bounds(const Margins& m, const Facts& q, const Facts& x, float product) {
  const double p = product;
  if constexpr (kMetric == Metric::kL2) {
    const double squares = q.squared + x.squared;
    const double estimate = squares - 2.0 * p;
    const double e = m.product * q.norm * x.norm + m.squares * squares + kTiny;
    return {(estimate - e) * (1.0 - m.kernel) - kTiny, (estimate + e) * (1.0 + m.kernel) + kTiny};
  } else if constexpr (kMetric == Metric::kDot) {
    const double e = m.product * q.norm * x.norm + kTiny;
    return {-p - e, -p + e};
  } else {
    const double estimate = 1.0 - p / (q.root * x.root);
    return {estimate - m.cosine, estimate + m.cosine};
  }
}

// One query of a task: its hits so far and the k smallest upper bounds.
struct QueryScreen {
  QueryScreen(const float* values, Facts facts, float cosine_norm, uint64_t k)
      : values(values), facts(facts), cosine_norm(cosine_norm), hits(k) {}

  const float* values;
  Facts facts;
  float cosine_norm;          // the form's, for COSINE's kernel
  BoundedSelection hits;
  std::vector<double> highs;  // max-heap of the k smallest `high` of bounded rows

  void offer_high(double high, uint64_t k) {
    if (highs.size() < k) {
      highs.push_back(high);
      std::push_heap(highs.begin(), highs.end());
    } else if (high < highs.front()) {
      std::pop_heap(highs.begin(), highs.end());
      highs.back() = high;
      std::push_heap(highs.begin(), highs.end());
    }
  }

  // H of the proof: no row with a lower bound above it can be kept.
  double threshold(uint64_t k) const {
    double h = highs.size() == k ? highs.front() : kInf;
    if (hits.full() && is_finite_value(hits.worst().distance)) {
      h = std::min(h, static_cast<double>(hits.worst().distance));
    }
    return h;
  }
};

struct Screen {
  const BatchRows& rows;
  QueryRows queries;
  Metric metric;
  uint64_t k;
  Margins margins;
  DistanceFn kernel;
  InnerProductsFn products;
  size_t tile_rows;
};

// The kernel's distance of a query and row r, as the single scan computes it.
float kernel_distance(const Screen& s, const QueryScreen& q, uint64_t r) {
  const float* row = s.rows.row(r);
  const size_t n = s.rows.dim;
  if (s.metric != Metric::kCosine) return s.kernel(row, q.values, n);
  const float row_norm = s.rows.cosine_norms != nullptr ? s.rows.cosine_norms[r]
                                                        : cosine_norm(row, n);
  return cosine_distance_with_norms(row, q.values, n, row_norm, q.cosine_norm);
}

// Rows [begin, begin + count) of a tile for one query: first every bounded
// row's upper bound (so the whole tile tightens the threshold), then the
// kernel for every row whose lower bound does not exceed it. `products`
// holds the query's inner products, `stride` floats apart. Returns how many
// rows the kernel scored.
template <Metric kMetric>
uint64_t screen_tile(const Screen& s, QueryScreen& q, uint64_t begin, size_t count,
                     const Facts* row_facts, const float* products, size_t stride,
                     double* lows) {
  for (size_t i = 0; i < count; ++i) {
    if (!q.facts.bounded || !row_facts[i].bounded) {
      lows[i] = -kInf;
      continue;
    }
    const Interval b = bounds<kMetric>(s.margins, q.facts, row_facts[i], products[i * stride]);
    lows[i] = b.low;
    q.offer_high(b.high, s.k);
  }
  uint64_t scored = 0;
  double threshold = q.threshold(s.k);
  for (size_t i = 0; i < count; ++i) {
    if (lows[i] > threshold) continue;
    const uint64_t r = begin + i;
    q.hits.offer({s.rows.ids[r], kernel_distance(s, q, r)});
    threshold = q.threshold(s.k);
    ++scored;
  }
  return scored;
}

using ScreenTileFn = uint64_t (*)(const Screen&, QueryScreen&, uint64_t, size_t, const Facts*,
                                  const float*, size_t, double*);

ScreenTileFn screen_tile_for(Metric metric) {
  if (metric == Metric::kL2) return screen_tile<Metric::kL2>;
  if (metric == Metric::kDot) return screen_tile<Metric::kDot>;
  return screen_tile<Metric::kCosine>;
}

// Queries [first, first + count), count <= kTaskQueries, against every row.
void screen_task(const Screen& s, uint64_t first, size_t count, BatchHits& out,
                 ScreenCounts* counts) {
  const size_t n = s.rows.dim;
  const size_t panels = (count + kPanelQueries - 1) / kPanelQueries;
  std::vector<float> panel(panels * n * kPanelQueries, 0.0f);
  std::vector<QueryScreen> screens;
  screens.reserve(count);
  for (size_t j = 0; j < count; ++j) {
    const float* values = s.queries[first + j].data();
    float* block = panel.data() + (j / kPanelQueries) * n * kPanelQueries;
    for (size_t i = 0; i < n; ++i) block[i * kPanelQueries + j % kPanelQueries] = values[i];
    const float norm = s.metric == Metric::kCosine ? cosine_norm(values, n) : 0.0f;
    screens.emplace_back(values, facts_of(values, n, s.metric), norm, s.k);
  }
  const ScreenTileFn screen_tile = screen_tile_for(s.metric);
  const size_t panel_stride = s.tile_rows * kPanelQueries;
  std::vector<float> products(panels * panel_stride);
  std::vector<const float*> row_values(s.tile_rows);
  std::vector<Facts> row_facts(s.tile_rows);
  std::vector<double> lows(s.tile_rows);
  uint64_t scored = 0;
  for (uint64_t begin = 0; begin < s.rows.count; begin += s.tile_rows) {
    const size_t tile = static_cast<size_t>(std::min<uint64_t>(s.tile_rows, s.rows.count - begin));
    for (size_t i = 0; i < tile; ++i) {
      row_values[i] = s.rows.row(begin + i);
      row_facts[i] = facts_of(row_values[i], n, s.metric);
    }
    for (size_t p = 0; p < panels; ++p) {
      s.products(panel.data() + p * n * kPanelQueries, row_values.data(), tile, n,
                 products.data() + p * panel_stride);
    }
    for (size_t j = 0; j < count; ++j) {
      const float* mine = products.data() + (j / kPanelQueries) * panel_stride + j % kPanelQueries;
      scored += screen_tile(s, screens[j], begin, tile, row_facts.data(), mine, kPanelQueries,
                            lows.data());
    }
  }
  for (size_t j = 0; j < count; ++j) out.store(first + j, screens[j].hits.take_sorted());
  if (counts != nullptr) {
    counts->pairs += count * s.rows.count;
    counts->rescored += scored;
  }
}

}  // namespace

bool product_screen_pays(uint64_t queries, uint64_t rows, uint64_t k, size_t dim) {
  return queries >= kMinQueries && k <= kMaxScreenedK && rows >= kMinRowsPerHit * k &&
         dim <= kMaxScreenedDim;
}

void screen_batch_into(const BatchRows& rows, QueryRows queries, Metric metric, uint64_t k,
                       size_t threads, BatchHits& out, ScreenCounts* counts) {
  const uint64_t n = queries.size();
  if (n == 0 || rows.count == 0) return;
  const size_t tile_rows =
      std::clamp<size_t>(kTileBytes / (rows.dim * sizeof(float)), 6, kMaxTileRows);
  const Screen screen{rows,          queries,        metric, k, margins_for(metric, rows.dim),
                      kernel_for(metric), inner_products_kernel(), tile_rows};
  // Tasks of nearly equal size, a multiple of the thread count of them, each
  // at most kTaskQueries queries, so the threads finish together.
  const uint64_t workers = std::clamp<uint64_t>(threads, 1, kMaxThreads);
  const uint64_t rounds = (n + workers * kTaskQueries - 1) / (workers * kTaskQueries);
  const uint64_t per_task = (n + workers * rounds - 1) / (workers * rounds);
  run_tasks((n + per_task - 1) / per_task, workers, [&](uint64_t task) {
    const uint64_t first = task * per_task;
    screen_task(screen, first, static_cast<size_t>(std::min(per_task, n - first)), out, counts);
  });
}

}  // namespace lumora
