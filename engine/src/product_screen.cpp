#include "product_screen.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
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
// kernel's distance of the pair (any form: scalar, AVX2, AVX-512), and nq2,
// nx2 the squared norms summed in double from the floats.
//
// Rounding model: a float operation returns x (1 + d) + e with |d| <= u and
// |e| <= 2^-150, e != 0 only for a result in the subnormal range (additions
// and subtractions are then exact). The range checks below keep every value
// away from overflow.
//
// Range. A vector is "bounded" when every |v_i| <= 2^50, the largest |y_i|
// below is 0 or at least 2^-100 (and, for COSINE, nq2 >= 2^-59). With n <=
// 2^16, every product, difference square and sum of the kernels is below
// 2^120, so none overflows and K is finite. A query that is not bounded is not
// screened: every row is scored by the kernel. A row that is not bounded is
// scored for every query and its bounds take no part in the thresholds.
//
// Moving. For L2 every query and row is first moved by one shared vector c
// of floats within 2^50 (the mean of a sample of rows): y = v - c, each
// difference rounded to float, so within 2^-24 |v_i - c_i| of the real one.
// S below is the same for the real moved vectors, and for the computed
// ones it differs by at most 2^-22 (nq2 + nx2)(1 + 2^-20) (the vectors'
// errors are at most 2^-24 of their norms), which L2's margin covers with
// 2^-21 (nq2 + nx2). From here on v, q, x, P, B, nq2 and nx2 mean the
// moved vectors as computed, floats with every |v_i| <= 2^51; for DOT and
// COSINE they are the vectors themselves.
//
// First pass. Each vector v is rounded at a power-of-two scale s
// (inner_products.h): v = s w + d, w integers with |w_i| <= 2^b, b =
// rounded_bits(n), and s between 2^-113 and 2^45. The pass's I = wq.wx is
// an exact integer (every partial sum stays below 2^31), so G = sq sx I is
// exact in double. Since P = (sq wq).(sx wx) + (sq wq).dx + dq.x and
// ||sq wq|| <= ||q|| + ||dq||, Cauchy-Schwarz gives
//   |G - P| <= rho = (Nq + Rq) Rx + Rq Nx,
// Nq, Nx the norm bounds below and Rq, Rx the same bounds of ||dq||, ||dx||.
// Every d_i is exact in float, and its square in double: d_i = v_i when
// w_i = 0; otherwise v_i and s w_i are multiples of t = min(s, ulp(v_i)),
// and |d_i| <= s/2 < |v_i|, so d_i is an integer multiple of t below 2^24
// (zero when t = s). Each |d_i| <= |v_i|, so rho <= 3 Nq Nx.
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
// the subnormal terms e each carried forward by at most a factor 2. In
// double, products of floats are exact and the sums of n non-negative terms
// are within (n + 2) 2^-53 of their real values, so norm() = sqrt(nq2) (1 +
// (n + 2) 2^-53) >= ||q||, and likewise for the residuals. The double
// operations that form E, the margins and the bounds below, at most 16 for
// either arrangement of them, each round by 2^-53 of a value below 4 (nq2 +
// nx2) (L2) or 4 B (DOT); with the norms' own error all fit in delta = (n +
// 64) 2^-52 times nq2 + nx2, or times B. kTiny = 2^-110 covers every A.
//
// L2. S = ||q - x||^2 = ||q||^2 - 2P + ||x||^2 >= 0 and K = sum (x_i -
// q_i)^2 rounded from the vectors before the move: (1 - h) S - A <= K <=
// (1 + h) S + A. The estimate E =
// (nq2 + nx2) - 2G satisfies |E - S| <= e = 2 delta Nq Nx + 2 (1 + delta) rho
// + (delta + 2^-21)(nq2 + nx2) + kTiny, so
//   low = (E - e)(1 - h) - kTiny <= K <= (E + e)(1 + h) + kTiny = high.
// DOT. K = -(q.x)_f, E = -G: |K - E| <= h B + rho + 2A, so low/high = E -/+
// ((h + delta) Nq Nx + (1 + delta) rho + kTiny).
// COSINE. K = fl(1 - clamp(fl(D / fl(a b)))), D the kernel's inner product,
// a, b the form's norms (sqrt of a rounded sum of squares, rounded). With
// ||q||^2, ||x||^2 >= 2^-60 each A is below 2^-70 of what it is added to,
// so with t = h + 2^-70: a = ||q|| (1 + f), |f| <= t + 2u (the square root
// halves the sum's relative error, then rounds); w = fl(a b) = B (1 + o),
// |o| <= w0 = (1 + t + 2u)^2 (1 + u) - 1; and with c = P / B in [-1, 1],
//   |fl(D / w) - c| <= ((u + w0) + (h + 2^-70)(1 + u)) / (1 - w0).
// The clamp moves a value no further from c, and 1 - s rounds by at most
// 2u on [0, 2]. The estimate E = 1 - G wq wx, w = 1 / sqrt(nq2) in double,
// is within (1 + delta) rho wq wx + delta of 1 - c. Their sum plus 2^-50
// (the double operations on values below 4) is the pair's margin m:
// low/high = E -/+ m.
//
// Pre-test. Most pairs are ruled out by `low` alone, so low is first
// evaluated in a cheaper arrangement of the same real expression, with
// what depends on one side alone taken once per row or per query, in the
// form c - a n - b r - (I f) g of inner_products.h: L2 low = (Aq + Cx - a
// Nx - b Rx - 2G)(1 - h) - kTiny with Aq = nq2 (1 - m2) - kTiny, Cx = nx2
// (1 - m2), m2 = delta + 2^-21, a = 2 delta Nq + 2 (1 + delta) Rq, b = 2 (1 + delta)(Nq +
// Rq), 2G = (I 2 sq) sx; DOT low = -a Nx - b Rx - G - kTiny, a = (h + delta)
// Nq + (1 + delta) Rq, b = (1 + delta)(Nq + Rq); COSINE low = 1 - m0 - a
// (Nx wx) - b (Rx wx) - (I (sq wq)) (sx wx), m0 the margin's constant part,
// a = (1 + delta) Rq wq, b = (1 + delta)(Nq + Rq) wq. The pre-test compares
// the part that depends on the pair with a cut taken from H once per query
// (H moved to the other side, then raised by 2^-50 of the magnitudes
// involved, more than the roundings of that move), so a pair it rules out
// has low > H.
//
// Prefix. L2: S >= S_p, the same sum over the first 2p values alone, and
// every step above holds for the vectors cut to those values: the move's
// error, G's distance from their inner product (Cauchy-Schwarz on the cut
// vectors and their residuals) and the double roundings, with nq2, nx2,
// Nq, Nx, Rq and Rx those of the cut vectors while h and delta stay those
// of n. So the L2 low (and its pre-test form) taken from the cut vectors'
// facts is a lower bound of K as well. The integer sum over the first p
// pairs is a partial sum of I, so the rest added to it gives I exactly.
// DOT and COSINE: P = P_p + P_r, the inner products of the cut vectors and
// of the rest, with |P_p - G_p| <= rho_p = (Nq_p + Rq_p) Rx_p + Rq_p Nx_p
// and |P_r| <= ||q_r|| ||x_r|| <= Wq Wx, Wq bounding ||q_r||: the square
// root of nq2 (1 + 2 e) - nq2_p (1 - 2 e), e = (n + 2) 2^-53 (the two
// sums' own error, and again the double operations on them), widened by e;
// Wx likewise for the row.
// With Nx_p <= Nx and M = max(Nq_p + Rq_p, Wq), rho_p + Wq Wx <= Rq_p Nx +
// M (Rx_p + Wx). The kernel's term and delta stay those of the whole
// vectors, so the DOT low -G_p - (h + delta) Nq Nx - (1 + delta)(Rq_p Nx +
// M (Rx_p + Wx)) - kTiny bounds K from below: the pre-test form with a =
// (h + delta) Nq + (1 + delta) Rq_p, b = (1 + delta) M and the row's Nx,
// Rx_p + Wx and sx. COSINE's is the same with each term times wq wx (still
// the whole vectors'): a = (1 + delta) Rq_p wq, b = (1 + delta) M wq, and
// the row's Nx wx, (Rx_p + Wx) wx and sx wx.
//
// Selection. For a query, let H be the k-th smallest `high` among any k or
// more bounded rows seen so far, or the worst of k kernel distances kept so
// far when it is finite. At least k rows have K <= H, so a row with low > H
// has K > H and ranks after all of them: it cannot be among the k best, ties
// by id included (the comparison is strict). H only falls as rows are seen,
// so a row kept against an earlier H is merely scored for nothing. Every
// row not ruled out this way is scored by the kernel and offered to the
// query's bounded selection, which therefore ends with exactly the hits of
// scoring every row.

constexpr double kU = 0x1p-24;
constexpr float kMaxMagnitude = 0x1p50f;
constexpr double kMinCosineSquaredNorm = 0x1p-59;
constexpr double kTiny = 0x1p-110;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kMaxScreenedDim = size_t{1} << 16;

// Queries per task: panels of kPanelQueries sharing one pass over the rows,
// as many as fit in about kTaskPanelBytes and at most kMaxTaskPanels. The
// more queries share a pass, the fewer times every row is read and its
// norm taken.
constexpr size_t kTaskPanelBytes = size_t{2} << 20;
constexpr size_t kMaxTaskPanels = 32;
// Rows per tile: about this many bytes of rounded values, re-read from
// cache by every panel.
constexpr size_t kTileBytes = 128 * 1024;
constexpr size_t kMaxTileRows = 1024;

// The smallest batch the screen pays for: with fewer queries than a panel
// holds, part of every product is wasted, and bench/batch_ways measured the
// screen slower than row by row at 8 queries and faster at 16. Where the k
// best are a large share of the rows the screen rules out little; k at most
// 4096 also bounds each query's heap of upper bounds.
constexpr uint64_t kMinQueries = 16;
constexpr uint64_t kMinRowsPerHit = 8;
constexpr uint64_t kMaxScreenedK = 4096;
// Rows whose mean is L2's shared move.
constexpr uint64_t kCenterSample = 1024;
// A tile's rows are multiplied over the first eighth of the value pairs
// (at most kMaxPrefixPairs) first, and over the rest only where one of the
// panel's queries may still keep the row; on clustered rows that is a small
// share. Vectors of fewer pairs take one pass, and so do tasks of fewer
// than kMinPrefixedPanels panels: every row's cut facts cost more than a
// panel or two saves. Where more than half the rows go on anyway, the
// panel takes one pass for its next tiles, kMinPrefixRest of them and
// twice as many after every further such tile.
constexpr size_t kMinPrefixedPairs = 16;
constexpr size_t kMinPrefixedPanels = 4;
constexpr size_t kMaxPrefixPairs = 64;
constexpr uint32_t kMinPrefixRest = 8;
constexpr uint32_t kMaxPrefixRest = 256;
// Rows that group a task's queries into panels (panel_order).
constexpr uint64_t kPivots = 32;

double gamma(size_t m) {
  const double mu = static_cast<double>(m) * kU;
  return mu / (1.0 - mu);
}

// What the bounds need of one vector, whose rounded values the first pass
// multiplies.
struct Facts {
  double squared;   // nq2: the squared norm summed in double
  double root;      // sqrt(squared)
  double norm;      // an upper bound of the exact norm
  double scale;     // of the rounded values
  double residual;  // an upper bound of the rounding's norm ||d||
  bool bounded;     // within the range the proof covers
};

Facts facts_of(RoundFn round, const float* v, const float* center, size_t n, Metric metric,
               int16_t* rounded) {
  const RoundedVector rv = round(v, center, n, kMaxMagnitude, rounded_bits(n), rounded);
  const double root = std::sqrt(rv.squared);
  const double widen = 1.0 + static_cast<double>(n + 2) * 0x1p-53;
  const bool bounded = rv.within && n <= kMaxScreenedDim &&
                       (metric != Metric::kCosine || rv.squared >= kMinCosineSquaredNorm);
  return {rv.squared, root, root * widen, rv.scale, std::sqrt(rv.residual) * widen, bounded};
}

// The facts of the first `values` values of a bounded vector, rounded as
// the whole vector was (its facts `whole`, its rounded values `rounded`):
// those of the cut vector of the proof's prefix.
Facts prefix_facts(const float* v, const float* center, size_t n, size_t values,
                   const Facts& whole, const int16_t* rounded) {
  double squared = 0.0, residual = 0.0;
  for (size_t i = 0; i < values; ++i) {
    const double y = moved_value(v, center, i);
    const double d = y - whole.scale * rounded[i];  // exact, as in the rounding
    squared += y * y;
    residual += d * d;
  }
  const double root = std::sqrt(squared);
  const double widen = 1.0 + static_cast<double>(n + 2) * 0x1p-53;
  return {squared, root, root * widen, whole.scale, std::sqrt(residual) * widen, true};
}

// rho of the proof: how far G may be from the real inner product.
double rounding_term(const Facts& q, const Facts& x) {
  return (q.norm + q.residual) * x.residual + q.residual * x.norm;
}

// The margins of one batch, from the dimension alone (see above).
struct Margins {
  double product;   // times Nq Nx
  double rounding;  // times rho (COSINE: times rho wq wx)
  double squares;   // L2: times nq2 + nx2
  double kernel;    // L2: h
  double cosine;    // COSINE: the part of the margin every pair shares
};

Margins margins_for(Metric metric, size_t n) {
  const double h = gamma(n + 3);
  const double delta = static_cast<double>(n + 64) * 0x1p-52;
  if (metric == Metric::kL2) return {2.0 * delta, 2.0 * (1.0 + delta), delta + 0x1p-21, h, 0.0};
  if (metric == Metric::kDot) return {h + delta, 1.0 + delta, 0.0, 0.0, 0.0};
  const double t = h + 0x1p-70;
  const double w0 = (1.0 + t + 2.0 * kU) * (1.0 + t + 2.0 * kU) * (1.0 + kU) - 1.0;
  const double kernel_side = ((kU + w0) + (h + 0x1p-70) * (1.0 + kU)) / (1.0 - w0) + 2.0 * kU;
  return {0.0, 1.0 + delta, 0.0, 0.0, kernel_side + delta + 0x1p-50};
}

struct Interval {
  double low, high;
};

// `product` is the first pass's I of the pair.
template <Metric kMetric>
Interval bounds(const Margins& m, const Facts& q, const Facts& x, int32_t product) {
  const double g = product * q.scale * x.scale;  // exact: powers of two
  const double rho = rounding_term(q, x);
  if constexpr (kMetric == Metric::kL2) {
    const double squares = q.squared + x.squared;
    const double estimate = squares - 2.0 * g;
    const double e = m.product * q.norm * x.norm + m.rounding * rho + m.squares * squares + kTiny;
    return {(estimate - e) * (1.0 - m.kernel) - kTiny, (estimate + e) * (1.0 + m.kernel) + kTiny};
  } else if constexpr (kMetric == Metric::kDot) {
    const double e = m.product * q.norm * x.norm + m.rounding * rho + kTiny;
    return {-g - e, -g + e};
  } else {
    const double wq = 1.0 / q.root, wx = 1.0 / x.root;
    const double estimate = 1.0 - (g * wq) * wx;
    const double margin = m.cosine + m.rounding * (rho * wq) * wx;
    return {estimate - margin, estimate + margin};
  }
}

// The pre-test's factors of one row or one query (the proof's pre-test
// forms): low = ... + c - a n - b r - (I f) g, the row giving c, n, r and
// g, the query a, b and f.
struct RowPre {
  double c, n, r, g;
};
struct LanePre {
  double a, b, f;
};

template <Metric kMetric>
RowPre row_pre(const Margins& m, const Facts& x) {
  if constexpr (kMetric == Metric::kCosine) {
    const double wx = 1.0 / x.root;
    return {0.0, x.norm * wx, x.residual * wx, x.scale * wx};
  }
  const double c = kMetric == Metric::kL2 ? x.squared * (1.0 - m.squares) : 0.0;
  return {c, x.norm, x.residual, x.scale};
}

template <Metric kMetric>
LanePre lane_pre(const Margins& m, const Facts& q) {
  const double b = m.rounding * (q.norm + q.residual);
  if constexpr (kMetric == Metric::kCosine) {
    const double wq = 1.0 / q.root;
    return {m.rounding * q.residual * wq, b * wq, q.scale * wq};
  }
  const double f = kMetric == Metric::kL2 ? 2.0 * q.scale : q.scale;
  return {m.product * q.norm + m.rounding * q.residual, b, f};
}

// An upper bound of the norm of a vector's values after its first ones,
// from the facts of the whole and of the cut (the proof's Wq).
double rest_norm(const Facts& whole, const Facts& cut, size_t n) {
  const double e = static_cast<double>(n + 2) * 0x1p-53;
  const double rest = whole.squared * (1.0 + 2.0 * e) - cut.squared * (1.0 - 2.0 * e);
  return std::sqrt(std::max(rest, 0.0)) * (1.0 + e);
}

// The pre-test's factors over a prefix (the proof's "Prefix"), from the
// facts of the whole vector and of its cut.
template <Metric kMetric>
RowPre prefix_row_pre(const Margins& m, const Facts& whole, const Facts& cut, size_t n) {
  if constexpr (kMetric == Metric::kL2) return row_pre<kMetric>(m, cut);
  const double wx = kMetric == Metric::kCosine ? 1.0 / whole.root : 1.0;
  return {0.0, whole.norm * wx, (cut.residual + rest_norm(whole, cut, n)) * wx,
          whole.scale * wx};
}

template <Metric kMetric>
LanePre prefix_lane_pre(const Margins& m, const Facts& whole, const Facts& cut, size_t n) {
  if constexpr (kMetric == Metric::kL2) return lane_pre<kMetric>(m, cut);
  const double b = m.rounding * std::max(cut.norm + cut.residual, rest_norm(whole, cut, n));
  if constexpr (kMetric == Metric::kCosine) {
    const double wq = 1.0 / whole.root;
    return {m.rounding * cut.residual * wq, b * wq, whole.scale * wq};
  }
  return {m.product * whole.norm + m.rounding * cut.residual, b, whole.scale};
}

// The cut for the pre-test's low from a threshold H: pre-test low > cut
// implies low > H.
template <Metric kMetric>
double pre_cut(const Margins& m, const Facts& q, double threshold) {
  if (threshold == kInf) return kInf;
  double cut, other;
  if constexpr (kMetric == Metric::kL2) {
    other = q.squared * (1.0 - m.squares) - kTiny;
    cut = (threshold + kTiny) / (1.0 - m.kernel) - other;
  } else if constexpr (kMetric == Metric::kDot) {
    other = kTiny;
    cut = threshold + kTiny;
  } else {
    other = 1.0;
    cut = threshold - 1.0 + m.cosine;
  }
  return cut + 0x1p-50 * (std::fabs(threshold) + std::fabs(other)) + kTiny;
}

// One query of a task: its hits so far and the k smallest upper bounds
// offered.
struct QueryScreen {
  QueryScreen(const float* values, Facts facts, float cosine_norm, uint64_t k)
      : values(values), facts(facts), cosine_norm(cosine_norm), hits(k) {}

  const float* values;
  Facts facts;
  float cosine_norm;          // the form's, for COSINE's kernel
  BoundedSelection hits;
  std::vector<double> highs;  // max-heap of the k smallest `high` offered
  std::vector<uint32_t> flagged;  // rows of the tile the pre-test kept

  void offer_high(double high, uint64_t k) {
    if (highs.size() < k) {
      highs.push_back(high);
      std::push_heap(highs.begin(), highs.end());
    } else if (high < highs.front()) {
      replace_heap_top(highs, high, std::less<double>());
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
  FirstPassKernels first_pass;
  size_t tile_rows;
  const float* center;  // L2's shared move, or null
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

// The pre-test's factors of rows (row_pre), a column each.
struct PreColumns {
  explicit PreColumns(size_t rows) : c(rows), n(rows), r(rows), g(rows) {}
  void set(size_t i, const RowPre& pre) { c[i] = pre.c, n[i] = pre.n, r[i] = pre.r, g[i] = pre.g; }
  void copy(size_t i, const PreColumns& from, size_t row) {
    set(i, {from.c[row], from.n[row], from.r[row], from.g[row]});
  }
  std::vector<double> c, n, r, g;
};

// A tile's rows as the screen sees them.
struct TileRows {
  TileRows(size_t rows, size_t length)
      : length(length), rounded(rows * length), values(rows), facts(rows), pre(rows),
        prefix_pre(rows), unbounded(rows), kept(rows) {
    for (size_t i = 0; i < rows; ++i) values[i] = rounded.data() + i * length;
  }

  uint64_t begin = 0;
  size_t count = 0;
  size_t length;                   // rounded values a row
  std::vector<int16_t> rounded;    // back to back
  std::vector<const int16_t*> values;
  std::vector<Facts> facts;
  PreColumns pre;                  // of each bounded row
  PreColumns prefix_pre;           // of each bounded row's prefix (L2, prefixed pairs)
  std::vector<uint8_t> unbounded;  // 1 for a row outside the proof's range
  std::vector<uint16_t> kept;      // the pre-test's lanes of each row, for one panel
};

// The pre-test's factors of every lane of the task's panels (a cut of -inf
// keeps nothing: padding lanes and queries scored whole).
struct LaneTable {
  explicit LaneTable(size_t lanes) : a(lanes), b(lanes), f(lanes), cut(lanes, -kInf) {}
  void set(size_t j, const LanePre& pre) { a[j] = pre.a, b[j] = pre.b, f[j] = pre.f; }
  std::vector<double> a, b, f, cut;
};

PreTest pre_test_of(const PreColumns& rows, const LaneTable& lanes, size_t lane0) {
  return {rows.c.data(),         rows.n.data(),         rows.r.data(),
          rows.g.data(),         lanes.a.data() + lane0, lanes.b.data() + lane0,
          lanes.f.data() + lane0, lanes.cut.data() + lane0};
}

// Sends each row the pre-test kept (bit j of kept[i] for lane j) to those
// lanes' flagged lists, and a row outside the proof's range to every lane.
// Row i is tile row rows[i], or i when `rows` is null.
void flag_kept(const TileRows& tile, const uint16_t* kept, size_t count, const uint32_t* rows,
               QueryScreen* queries, size_t lanes) {
  const uint32_t every_lane = (uint32_t{1} << lanes) - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t row = rows != nullptr ? rows[i] : static_cast<uint32_t>(i);
    uint32_t bits = tile.unbounded[row] ? every_lane : kept[i] & every_lane;
    for (; bits != 0; bits &= bits - 1) queries[__builtin_ctz(bits)].flagged.push_back(row);
  }
}

// The products of one panel with a tile's rows, through the pre-test: each
// lane's rows that pass go to its query's `flagged` list, and
// products[i * kPanelQueries + j] holds I for every flagged row i and lane
// j.
class PanelPass {
 public:
  PanelPass(const Screen& s, size_t pairs, size_t panels)
      : s_(s),
        pairs_(pairs),
        prefix_pairs_(panels < kMinPrefixedPanels ? 0 : prefix_pairs_for(pairs)),
        resting_(panels, 0), next_rest_(panels, kMinPrefixRest),
        products_(s.tile_rows * kPanelQueries), rest_products_(s.tile_rows * kPanelQueries),
        gathered_(s.tile_rows), kept_(s.tile_rows) {
    rows_.reserve(s.tile_rows), rest_rows_.reserve(s.tile_rows);
  }

  size_t prefix_pairs() const { return prefix_pairs_; }
  const int32_t* products() const { return products_.data(); }

  // Whether panel p takes the prefix on the next tile; a tile's prefix
  // facts are needed only when some panel does.
  bool prefixed(size_t p, const LaneTable& table, size_t lane0, size_t lanes) const {
    return prefix_pairs_ > 0 && resting_[p] == 0 && cuts_finite(table, lane0, lanes);
  }

  // Panel p (its queries' screens from `queries`, its lanes' pre-test
  // factors from lane0 in `table` and, for the prefix, `prefix_table`)
  // against the tile.
  void run(const int16_t* panel, size_t p, TileRows& tile, QueryScreen* queries, size_t lanes,
           const LaneTable& table, const LaneTable& prefix_table, size_t lane0) {
    if (!prefixed(p, table, lane0, lanes)) {
      if (resting_[p] > 0) --resting_[p];
      s_.first_pass.products(panel, tile.values.data(), tile.count, pairs_, products_.data());
      s_.first_pass.pre_test(products_.data(), tile.count, pre_test_of(tile.pre, table, lane0),
                             tile.kept.data());
      flag_kept(tile, tile.kept.data(), tile.count, nullptr, queries, lanes);
      return;
    }
    // The prefix's pre-test: a row no lane keeps is out for the whole panel.
    s_.first_pass.products(panel, tile.values.data(), tile.count, prefix_pairs_,
                           products_.data());
    s_.first_pass.pre_test(products_.data(), tile.count,
                           pre_test_of(tile.prefix_pre, prefix_table, lane0), tile.kept.data());
    const uint32_t every_lane = (uint32_t{1} << lanes) - 1;
    rows_.clear(), rest_rows_.clear();
    for (size_t i = 0; i < tile.count; ++i) {
      if (!tile.unbounded[i] && (tile.kept[i] & every_lane) == 0) continue;
      gathered_.copy(rows_.size(), tile.pre, i);
      rows_.push_back(static_cast<uint32_t>(i));
      rest_rows_.push_back(tile.values[i] + 2 * prefix_pairs_);
    }
    if (rows_.size() * 2 > tile.count) {
      resting_[p] = next_rest_[p];
      next_rest_[p] = std::min(2 * next_rest_[p], kMaxPrefixRest);
    } else {
      next_rest_[p] = kMinPrefixRest;
    }
    // The rest of every pair's sum, for the rows that go on.
    s_.first_pass.products(panel + prefix_pairs_ * 2 * kPanelQueries, rest_rows_.data(),
                           rows_.size(), pairs_ - prefix_pairs_, rest_products_.data());
    for (size_t j = 0; j < rows_.size(); ++j) {
      const int32_t* head = products_.data() + rows_[j] * kPanelQueries;
      int32_t* whole = rest_products_.data() + j * kPanelQueries;
      for (size_t lane = 0; lane < kPanelQueries; ++lane) whole[lane] += head[lane];
    }
    s_.first_pass.pre_test(rest_products_.data(), rows_.size(),
                           pre_test_of(gathered_, table, lane0), kept_.data());
    for (size_t j = 0; j < rows_.size(); ++j) {
      std::copy_n(rest_products_.data() + j * kPanelQueries, kPanelQueries,
                  products_.data() + rows_[j] * kPanelQueries);
    }
    flag_kept(tile, kept_.data(), rows_.size(), rows_.data(), queries, lanes);
  }

 private:
  static size_t prefix_pairs_for(size_t pairs) {
    if (pairs < kMinPrefixedPairs) return 0;
    return std::min(pairs / 8, kMaxPrefixPairs);
  }

  // Whether the prefix can rule anything out: every bounded lane has a
  // threshold already (a lane without one keeps every row).
  static bool cuts_finite(const LaneTable& table, size_t lane0, size_t lanes) {
    for (size_t j = lane0; j < lane0 + lanes; ++j) {
      if (table.cut[j] == kInf) return false;
    }
    return true;
  }

  const Screen& s_;
  size_t pairs_;
  size_t prefix_pairs_;
  std::vector<uint32_t> resting_;        // per panel: tiles left without the prefix
  std::vector<uint32_t> next_rest_;      // per panel: the next rest's length
  std::vector<int32_t> products_;        // by tile row
  std::vector<int32_t> rest_products_;   // by row going on
  PreColumns gathered_;                  // row_pre of the rows going on
  std::vector<uint16_t> kept_;           // the pre-test's lanes of the rows going on
  std::vector<uint32_t> rows_;           // the tile rows going on
  std::vector<const int16_t*> rest_rows_;  // their values after the prefix
};

// One query's flagged rows of a tile: first their upper bounds (so the
// whole tile tightens the threshold), then the kernel for every one whose
// lower bound does not exceed it. Returns how many rows the kernel scored.
template <Metric kMetric>
uint64_t score_flagged(const Screen& s, QueryScreen& q, const TileRows& tile,
                       const int32_t* products, double* lows) {
  const size_t count = q.flagged.size();
  // Any k highs give a threshold (see the proof), so offering fewer only
  // loosens it. A high at or above the threshold cannot lower it, now or
  // later: the threshold never grows. And once k hits are kept, their worst
  // is nearly always below the k-th smallest high, and a row whose high is
  // below it is scored and lowers the worst hit itself; the highs would only
  // tighten the threshold for the rest of the tile, for less than keeping
  // their heap costs.
  double threshold = q.threshold(s.k);
  const bool offering = !q.hits.full();
  for (size_t f = 0; f < count; ++f) {
    const uint32_t i = q.flagged[f];
    if (tile.unbounded[i]) {
      lows[f] = -kInf;
      continue;
    }
    const Interval b =
        bounds<kMetric>(s.margins, q.facts, tile.facts[i], products[i * kPanelQueries]);
    lows[f] = b.low;
    if (offering && b.high < threshold) q.offer_high(b.high, s.k);
  }
  threshold = q.threshold(s.k);
  uint64_t scored = 0;
  for (size_t f = 0; f < count; ++f) {
    if (lows[f] > threshold) continue;
    const uint64_t r = tile.begin + q.flagged[f];
    q.hits.offer({s.rows.ids[r], kernel_distance(s, q, r)});
    threshold = q.threshold(s.k);
    ++scored;
  }
  q.flagged.clear();
  return scored;
}

// A query outside the proof's range: every row of the tile by the kernel.
uint64_t score_all(const Screen& s, QueryScreen& q, const TileRows& tile) {
  for (size_t i = 0; i < tile.count; ++i) {
    const uint64_t r = tile.begin + i;
    q.hits.offer({s.rows.ids[r], kernel_distance(s, q, r)});
  }
  return tile.count;
}

// The order in which the queries [first, first + count) fill the task's
// panels (as offsets from `first`). With `grouped`, queries near the same
// one of kPivots rows spread over the index come together: a row goes on
// past the prefix when any query of its panel may keep it, so a panel of
// queries from one part of the space lets more rows drop out. The hits
// never depend on the order.
std::vector<uint32_t> panel_order(const Screen& s, uint64_t first, size_t count, bool grouped) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  if (!grouped || s.rows.count < kPivots) return order;
  std::vector<uint32_t> nearest(count);
  for (size_t j = 0; j < count; ++j) {
    const float* query = s.queries[first + j].data();
    float best = std::numeric_limits<float>::infinity();
    for (uint64_t p = 0; p < kPivots; ++p) {
      const float d = s.kernel(query, s.rows.row(p * s.rows.count / kPivots), s.rows.dim);
      if (d < best) best = d, nearest[j] = static_cast<uint32_t>(p);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return nearest[a] < nearest[b]; });
  return order;
}

// Queries [first, first + count) against every row.
template <Metric kMetric>
void screen_task(const Screen& s, uint64_t first, size_t count, BatchHits& out,
                 ScreenCounts* counts) {
  const size_t n = s.rows.dim;
  const size_t length = rounded_length(n);
  const size_t panel_size = length * kPanelQueries;
  const size_t panels = (count + kPanelQueries - 1) / kPanelQueries;
  PanelPass pass(s, length / 2, panels);
  const size_t prefix_values = 2 * pass.prefix_pairs();
  std::vector<int16_t> panel(panels * panel_size, 0);
  std::vector<QueryScreen> screens;
  screens.reserve(count);
  LaneTable lanes_pre(panels * kPanelQueries);
  LaneTable prefix_lanes(panels * kPanelQueries);
  std::vector<Facts> prefix_facts_of(count);
  std::vector<int16_t> rounded(length);
  const std::vector<uint32_t> order = panel_order(s, first, count, prefix_values > 0);
  for (size_t j = 0; j < count; ++j) {
    const float* values = s.queries[first + order[j]].data();
    const float norm = kMetric == Metric::kCosine ? cosine_norm(values, n) : 0.0f;
    screens.emplace_back(
        values, facts_of(s.first_pass.round, values, s.center, n, kMetric, rounded.data()), norm,
        s.k);
    // Pair p of lane j%16 at [(p * kPanelQueries + j%16) * 2, + 2).
    int16_t* block = panel.data() + (j / kPanelQueries) * panel_size;
    for (size_t p = 0; p < length / 2; ++p) {
      int16_t* pair = block + (p * kPanelQueries + j % kPanelQueries) * 2;
      pair[0] = rounded[2 * p];
      pair[1] = rounded[2 * p + 1];
    }
    const Facts& facts = screens.back().facts;
    if (!facts.bounded) continue;
    lanes_pre.set(j, lane_pre<kMetric>(s.margins, facts));
    lanes_pre.cut[j] = kInf;
    if (prefix_values == 0) continue;
    prefix_facts_of[j] = prefix_facts(values, s.center, n, prefix_values, facts, rounded.data());
    prefix_lanes.set(j, prefix_lane_pre<kMetric>(s.margins, facts, prefix_facts_of[j], n));
    prefix_lanes.cut[j] = kInf;
  }
  // One panel's products at a time, scored while they are still in cache.
  TileRows tile(s.tile_rows, length);
  std::vector<double> lows(s.tile_rows);
  uint64_t scored = 0;
  for (uint64_t begin = 0; begin < s.rows.count; begin += s.tile_rows) {
    tile.begin = begin;
    tile.count = static_cast<size_t>(std::min<uint64_t>(s.tile_rows, s.rows.count - begin));
    for (size_t i = 0; i < tile.count; ++i) {
      tile.facts[i] = facts_of(s.first_pass.round, s.rows.row(begin + i), s.center, n, kMetric,
                               tile.rounded.data() + i * length);
      tile.unbounded[i] = !tile.facts[i].bounded;
      tile.pre.set(i, tile.unbounded[i] ? RowPre{} : row_pre<kMetric>(s.margins, tile.facts[i]));
    }
    bool prefixed = false;
    for (size_t p = 0; p < panels && !prefixed; ++p) {
      prefixed = pass.prefixed(p, lanes_pre, p * kPanelQueries,
                               std::min(kPanelQueries, count - p * kPanelQueries));
    }
    for (size_t i = 0; i < tile.count && prefixed; ++i) {
      if (tile.unbounded[i]) continue;
      const Facts cut = prefix_facts(s.rows.row(begin + i), s.center, n, prefix_values,
                                     tile.facts[i], tile.values[i]);
      tile.prefix_pre.set(i, prefix_row_pre<kMetric>(s.margins, tile.facts[i], cut, n));
    }
    for (size_t p = 0; p < panels; ++p) {
      const size_t lane0 = p * kPanelQueries;
      const size_t lanes = std::min(kPanelQueries, count - lane0);
      pass.run(panel.data() + p * panel_size, p, tile, screens.data() + lane0, lanes, lanes_pre,
               prefix_lanes, lane0);
      for (size_t lane = 0; lane < lanes; ++lane) {
        QueryScreen& q = screens[lane0 + lane];
        if (!q.facts.bounded) {
          q.flagged.clear();  // unbounded rows, which score_all covers too
          scored += score_all(s, q, tile);
          continue;
        }
        scored += score_flagged<kMetric>(s, q, tile, pass.products() + lane, lows.data());
        const double threshold = q.threshold(s.k);
        lanes_pre.cut[lane0 + lane] = pre_cut<kMetric>(s.margins, q.facts, threshold);
        if (prefix_values == 0) continue;
        prefix_lanes.cut[lane0 + lane] =
            pre_cut<kMetric>(s.margins, prefix_facts_of[lane0 + lane], threshold);
      }
    }
  }
  for (size_t j = 0; j < count; ++j) out.store(first + order[j], screens[j].hits.take_sorted());
  if (counts != nullptr) {
    counts->pairs += count * s.rows.count;
    counts->rescored += scored;
  }
}

// The mean of up to kCenterSample rows spread evenly over `rows`, or nothing
// when it is not within the range the proof allows a move (NaN included).
std::vector<float> sample_mean(const BatchRows& rows) {
  const uint64_t samples = std::min<uint64_t>(rows.count, kCenterSample);
  std::vector<double> sum(rows.dim, 0.0);
  for (uint64_t i = 0; i < samples; ++i) {
    const float* row = rows.row(i * rows.count / samples);
    for (size_t d = 0; d < rows.dim; ++d) sum[d] += row[d];
  }
  std::vector<float> mean(rows.dim);
  for (size_t d = 0; d < rows.dim; ++d) {
    mean[d] = static_cast<float>(sum[d] / samples);
    if (!(std::fabs(mean[d]) <= kMaxMagnitude)) return {};
  }
  return mean;
}

using ScreenTaskFn = void (*)(const Screen&, uint64_t, size_t, BatchHits&, ScreenCounts*);

ScreenTaskFn screen_task_for(Metric metric) {
  if (metric == Metric::kL2) return screen_task<Metric::kL2>;
  if (metric == Metric::kDot) return screen_task<Metric::kDot>;
  return screen_task<Metric::kCosine>;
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
  const size_t tile_rows = std::clamp<size_t>(
      kTileBytes / (rounded_length(rows.dim) * sizeof(int16_t)), 6, kMaxTileRows);
  // L2 distances do not depend on where the origin is, and moved near the
  // rows the vectors are short: what their rounding loses is then small
  // next to the distances, however far from the origin the rows lie.
  const std::vector<float> center =
      metric == Metric::kL2 ? sample_mean(rows) : std::vector<float>();
  const Screen screen{rows,
                      queries,
                      metric,
                      k,
                      margins_for(metric, rows.dim),
                      kernel_for(metric),
                      first_pass_kernels(),
                      tile_rows,
                      center.empty() ? nullptr : center.data()};
  // Tasks of nearly equal size, a multiple of the thread count of them, each
  // at most task_queries queries, so the threads finish together.
  const uint64_t workers = std::clamp<uint64_t>(threads, 1, kMaxThreads);
  const size_t panel_bytes = rounded_length(rows.dim) * sizeof(int16_t) * kPanelQueries;
  const uint64_t task_queries =
      kPanelQueries * std::clamp<size_t>(kTaskPanelBytes / panel_bytes, 1, kMaxTaskPanels);
  const uint64_t rounds = (n + workers * task_queries - 1) / (workers * task_queries);
  const uint64_t per_task = (n + workers * rounds - 1) / (workers * rounds);
  const ScreenTaskFn screen_task = screen_task_for(metric);
  run_tasks((n + per_task - 1) / per_task, workers, [&](uint64_t task) {
    const uint64_t first = task * per_task;
    screen_task(screen, first, static_cast<size_t>(std::min(per_task, n - first)), out, counts);
  });
}

}  // namespace lumora
