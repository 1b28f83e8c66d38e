// The product screen rules rows out by bounds on the kernel's distance; a
// bound one rounding too tight drops a row that belongs to the k best. The
// data sets below put rows where the bounds are tight: near-ties an ulp
// apart, identical rows under other ids, magnitudes from 2^-60 to 2^60, a
// dense blob far from the origin (the expanded L2 form cancels), values
// that overflow DOT or underflow every product, rows whose rounding in the
// first pass errs as far as its bound allows. Every table must hold exactly
// the hits of scoring each row with the kernel.
#include "product_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "exact_scan.h"
#include "inner_products.h"
#include "metric.h"

namespace lumora {
namespace {

struct Data {
  size_t dim;
  std::vector<float> rows;  // back to back
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> queries;

  size_t count() const { return ids.size(); }
  const float* row(size_t r) const { return rows.data() + r * dim; }
};

// Rows and queries of `dim` values drawn by `value(rng, r, i)`; ids
// shuffled so row order and id order differ.
template <typename Value>
Data draw(size_t dim, size_t rows, size_t queries, uint32_t seed, Value value) {
  std::mt19937 rng(seed);
  Data data{dim, {}, {}, {}};
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < dim; ++i) data.rows.push_back(value(rng, r, i));
    data.ids.push_back(r * 5 + 1);
  }
  std::shuffle(data.ids.begin(), data.ids.end(), rng);
  for (size_t q = 0; q < queries; ++q) {
    std::vector<float> query(dim);
    for (size_t i = 0; i < dim; ++i) query[i] = value(rng, rows + q, i);
    data.queries.push_back(query);
  }
  return data;
}

constexpr size_t kRows = 700;
constexpr size_t kQueries = 100;

// A dense blob far from the origin: ||q||^2 and ||x||^2 dwarf ||q - x||^2.
Data far_blob(size_t dim, uint32_t seed) {
  return draw(dim, kRows, kQueries, seed, [](std::mt19937& rng, size_t, size_t) {
    return 4096.0f + static_cast<float>(rng() % 1024) / 16.0f;
  });
}

// Rows an ulp or two apart in one value, around one point, and queries close
// to that point: distances tie or differ in their last bits.
Data near_ties(size_t dim, uint32_t seed) {
  std::mt19937 base_rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> base(dim);
  for (float& x : base) x = normal(base_rng);
  return draw(dim, kRows, kQueries, seed + 1, [base, normal](std::mt19937& rng, size_t r,
                                                             size_t i) mutable {
    float x = base[i];
    if (r >= kRows) return x + 1e-6f * normal(rng);
    for (uint32_t step = 0, steps = rng() % 3; step < steps; ++step) {
      x = std::nextafter(x, rng() % 2 ? 1e9f : -1e9f);
    }
    return i == r % base.size() ? x : base[i];
  });
}

// Every row one of four vectors: ties broken by id alone.
Data identical_rows(size_t dim, uint32_t seed) {
  return draw(dim, kRows, kQueries, seed, [](std::mt19937& rng, size_t r, size_t i) {
    if (r >= kRows) return static_cast<float>(rng() % 7) - 3.0f;
    return static_cast<float>((r % 4 + 1) * (i % 3 + 1));
  });
}

// Rows scaled by 2^e, e from -60 to 60: some beyond the bounded range.
Data magnitudes(size_t dim, uint32_t seed) {
  std::normal_distribution<float> normal;
  return draw(dim, kRows, kQueries, seed, [normal](std::mt19937& rng, size_t r, size_t) mutable {
    const int exponent = r >= kRows ? static_cast<int>(rng() % 21) - 10
                                    : static_cast<int>(r % 121) - 60;
    return std::ldexp(normal(rng), exponent);
  });
}

// Values near 1e30 (the kernels' DOT overflows to +-inf, or gives NaN)
// among ordinary ones, in rows and queries.
Data dot_overflow(size_t dim, uint32_t seed) {
  std::normal_distribution<float> normal;
  return draw(dim, kRows, kQueries, seed, [normal](std::mt19937& rng, size_t r, size_t) mutable {
    const bool huge = r % 5 == 0;
    return normal(rng) * (huge ? 3e30f : 1.0f);
  });
}

// Values whose products underflow: normal numbers near 2^-70 and subnormal
// ones.
Data tiny_values(size_t dim, uint32_t seed) {
  std::normal_distribution<float> normal;
  return draw(dim, kRows, kQueries, seed, [normal](std::mt19937& rng, size_t r, size_t) mutable {
    return std::ldexp(normal(rng), r % 3 == 0 ? -140 : -70);
  });
}

// Clustered rows with fresh queries from the same clusters: the screen's
// everyday case, where it rules most rows out.
Data clusters(size_t dim, uint32_t seed) {
  std::mt19937 centre_rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(8 * dim);
  for (float& x : centres) x = normal(centre_rng);
  return draw(dim, kRows, kQueries, seed + 1,
              [centres, dim, normal](std::mt19937& rng, size_t r, size_t i) mutable {
                return centres[(r % 8) * dim + i] + 0.2f * normal(rng);
              });
}

// Rows whose rounding in the first pass loses all that its bound allows:
// every value of an even row lies just below a half-integer of the rounding
// scale (1 here), so its rounding errors share one sign and line up with
// queries of one sign. The odd row after it holds integers, one higher in
// three values of eight. The first pass ranks such twins one way and the
// kernel the other, by less than the bound: a bound half as wide rules the
// better twin out (for DOT and COSINE: L2 moves the vectors first, which
// undoes the alignment; the far blob and the identical rows catch it).
Data aligned_residuals(size_t dim, uint32_t seed) {
  const float base = std::ldexp(1.5f, rounded_bits(dim) - 1);
  return draw(dim, kRows, kQueries, seed, [base](std::mt19937& rng, size_t r, size_t i) {
    if (r >= kRows) return base + static_cast<float>(rng() % 3);
    const bool raised = i % 8 < 3;
    const uint32_t mix =
        static_cast<uint32_t>(r / 2) * 2654435761u ^ static_cast<uint32_t>(i) * 40503u;
    const float shared = raised ? static_cast<float>(mix >> 13 & 1) : 0.0f;
    if (r % 2 == 0) return base + shared + 511.0f / 1024.0f;
    return base + shared + (raised ? 1.0f : 0.0f);
  });
}

struct DataSet {
  const char* name;
  Data (*make)(size_t dim, uint32_t seed);
};

constexpr DataSet kDataSets[] = {
    {"far_blob", far_blob},         {"near_ties", near_ties},   {"identical_rows", identical_rows},
    {"magnitudes", magnitudes},     {"dot_overflow", dot_overflow}, {"tiny_values", tiny_values},
    {"clusters", clusters},         {"aligned_residuals", aligned_residuals},
};

// The k best of `rows` (row numbers) for a query: every row scored by the
// kernel, sorted in the hit order.
std::vector<SearchHit> reference(const Data& data, const std::vector<size_t>& rows,
                                 const std::vector<float>& query, Metric metric, uint64_t k) {
  std::vector<SearchHit> hits;
  for (const size_t r : rows) {
    hits.push_back({data.ids[r], kernel_for(metric)(query.data(), data.row(r), data.dim)});
  }
  sort_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// One case: a data set at a dimension, a metric, a thread count, and either
// every row (stored back to back, with cached COSINE norms, as the flat
// index and the store scan) or the rows of every third id (picked one by one
// without norms, as the graph index's filtered scan).
using Case = std::tuple<DataSet, size_t, Metric, size_t, bool>;

class ProductScreenMatchesKernel : public testing::TestWithParam<Case> {};

TEST_P(ProductScreenMatchesKernel, RowByRowAndReference) {
  const auto [set, dim, metric, threads, among_allowed] = GetParam();
  const Data data = set.make(dim, static_cast<uint32_t>(dim * 31 + 7));
  std::vector<std::span<const float>> queries(data.queries.begin(), data.queries.end());
  std::vector<size_t> rows;
  for (size_t r = 0; r < data.count(); ++r) {
    if (!among_allowed || data.ids[r] % 3 == 0) rows.push_back(r);
  }
  std::vector<float> norms;
  for (size_t r = 0; r < data.count(); ++r) norms.push_back(cosine_norm(data.row(r), dim));
  for (const uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{64}}) {
    ASSERT_TRUE(product_screen_pays(queries.size(), rows.size(), k, dim) || k == 64);
    ScreenCounts counts;
    BatchHits table;
    if (among_allowed) {
      PickedRows picked{{}, {}, dim, {}};
      for (const size_t r : rows) {
        picked.values.push_back(data.row(r));
        picked.ids.push_back(data.ids[r]);
      }
      table = scan_nearest_batch(picked, queries, metric, k, std::min<uint64_t>(k, rows.size()),
                                 threads, BatchWay::kProductScreen, &counts);
    } else {
      const StoredRows stored{data.rows.data(), data.ids.data(), data.count(), dim,
                              metric == Metric::kCosine ? norms.data() : nullptr};
      table = scan_nearest_batch(stored, queries, metric, k, threads, BatchWay::kProductScreen,
                                 &counts);
    }
    ASSERT_EQ(counts.pairs, queries.size() * rows.size());
    for (size_t q = 0; q < queries.size(); ++q) {
      const auto want = reference(data, rows, data.queries[q], metric, k);
      ASSERT_EQ(table.width, want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        const size_t cell = q * table.width + i;
        ASSERT_EQ(table.ids[cell], want[i].id) << "k " << k << ", query " << q << ", rank " << i;
        ASSERT_EQ(std::bit_cast<uint32_t>(table.distances[cell]),
                  std::bit_cast<uint32_t>(want[i].distance))
            << "k " << k << ", query " << q << ", rank " << i;
      }
    }
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const auto [set, dim, metric, threads, among_allowed] = info.param;
  const char* metrics[] = {"L2", "COSINE", "DOT"};
  return std::string(set.name) + "_" + std::to_string(dim) + "_" +
         metrics[static_cast<int>(metric)] + "_" + std::to_string(threads) + "threads" +
         (among_allowed ? "_allowed" : "");
}

INSTANTIATE_TEST_SUITE_P(
    StressedBounds, ProductScreenMatchesKernel,
    testing::Combine(testing::ValuesIn(kDataSets), testing::Values(1, 3, 37, 130),
                     testing::Values(Metric::kL2, Metric::kCosine, Metric::kDot),
                     testing::Values(1, 2), testing::Bool()),
    case_name);

// The screen is worth its pass where it rules most rows out: on clusters it
// scores only a small share of the pairs with the kernel.
TEST(ProductScreen, RulesOutMostClusteredRows) {
  const Data data = clusters(64, 5);
  std::vector<std::span<const float>> queries(data.queries.begin(), data.queries.end());
  const StoredRows stored{data.rows.data(), data.ids.data(), data.count(), data.dim};
  for (const Metric metric : {Metric::kL2, Metric::kCosine, Metric::kDot}) {
    ScreenCounts counts;
    scan_nearest_batch(stored, queries, metric, 10, 1, BatchWay::kFaster, &counts);
    EXPECT_LT(counts.rescored * 4, counts.pairs) << static_cast<int>(metric);
  }
}

TEST(ProductScreen, PaysForBatchesOfSixteenQueriesOrMore) {
  EXPECT_TRUE(product_screen_pays(16, 100'000, 10, 128));
  EXPECT_FALSE(product_screen_pays(15, 100'000, 10, 128));
  EXPECT_FALSE(product_screen_pays(1'000, 100, 100, 128));  // k near the row count
}

// Products of rounded values are exact integer sums, whichever form and
// whichever rows share the call: also when long vectors are taken in
// several passes, and for values at the largest magnitude the bits allow.
TEST(IntegerProducts, ExactSumsInEveryForm) {
  std::mt19937 rng(3);
  for (const size_t n : {1, 7, 33, 600}) {  // 600: in passes over the values
    const size_t length = rounded_length(n);
    const int32_t limit = int32_t{1} << rounded_bits(n);
    const auto value = [&](size_t i) {
      if (i >= n) return int16_t{0};
      const int32_t drawn = rng() % 4 == 0 ? (rng() % 2 ? limit : -limit)
                                           : static_cast<int32_t>(rng() % (2 * limit + 1)) - limit;
      return static_cast<int16_t>(drawn);
    };
    std::vector<int16_t> panel(length * kPanelQueries);
    for (size_t p = 0; p < length / 2; ++p) {
      for (size_t j = 0; j < kPanelQueries; ++j) {
        for (size_t half = 0; half < 2; ++half) {
          panel[(p * kPanelQueries + j) * 2 + half] = value(2 * p + half);
        }
      }
    }
    // Row 0 and lane 0 hold the largest value throughout: their sum is the
    // largest the bits allow.
    std::vector<std::vector<int16_t>> rows(13, std::vector<int16_t>(length));
    std::vector<const int16_t*> pointers;
    for (auto& row : rows) {
      for (size_t i = 0; i < length; ++i) row[i] = value(i);
      pointers.push_back(row.data());
    }
    rows[0].assign(length, 0);
    for (size_t i = 0; i < n; ++i) rows[0][i] = static_cast<int16_t>(limit);
    for (size_t i = 0; i < n; ++i) {
      panel[(i / 2 * kPanelQueries) * 2 + i % 2] = static_cast<int16_t>(limit);
    }
    std::vector<std::pair<const char*, IntegerProductsFn>> forms = {
        {"portable", portable_integer_products}};
    if (vectorised_kernels_available()) forms.emplace_back("avx2", avx2_integer_products);
    if (avx512_products_available()) forms.emplace_back("avx512", avx512_integer_products);
    for (const auto& [name, products] : forms) {
      std::vector<int32_t> got(rows.size() * kPanelQueries);
      products(panel.data(), pointers.data(), rows.size(), length / 2, got.data());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t j = 0; j < kPanelQueries; ++j) {
          int64_t exact = 0;
          for (size_t i = 0; i < length; ++i) {
            exact += int64_t{panel[(i / 2 * kPanelQueries + j) * 2 + i % 2]} * rows[r][i];
          }
          ASSERT_LT(std::abs(exact), int64_t{1} << 31);
          EXPECT_EQ(got[r * kPanelQueries + j], exact) << name << " n " << n << " row " << r;
        }
      }
    }
  }
}

// The pre-test's forms against its formula, on cuts a millionth above or
// below each lane's bound (far beyond any rounding, so a fused form must
// agree), with a cut of -inf that keeps nothing.
struct PreTestForm {
  const char* name;
  PreTestFn fn;
  bool vectorised;
};

class PreTestForms : public ::testing::TestWithParam<PreTestForm> {};

TEST_P(PreTestForms, KeepExactlyTheLanesAtOrBelowTheirCut) {
  if (GetParam().vectorised && !vectorised_kernels_available()) GTEST_SKIP();
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  constexpr size_t kCount = 9;
  std::vector<int32_t> products(kCount * kPanelQueries);
  std::vector<double> c(kCount), n(kCount), m(kCount), g(kCount);
  std::vector<double> a(kPanelQueries), b(kPanelQueries), f(kPanelQueries), cut(kPanelQueries);
  for (int32_t& p : products) p = static_cast<int32_t>(rng() % (1u << 30)) - (1 << 29);
  for (size_t r = 0; r < kCount; ++r) {
    c[r] = 4.0 + normal(rng), n[r] = 1.0 + std::fabs(normal(rng));
    m[r] = 1e-3 * std::fabs(normal(rng)), g[r] = std::ldexp(1.0 + std::fabs(normal(rng)), -30);
  }
  for (size_t j = 0; j < kPanelQueries; ++j) {
    a[j] = std::fabs(normal(rng)), b[j] = std::fabs(normal(rng));
    f[j] = std::ldexp(1.0, -static_cast<int>(j % 3));
  }
  for (size_t r = 0; r < kCount; ++r) {
    for (size_t j = 0; j < kPanelQueries; ++j) {
      const long double product = products[r * kPanelQueries + j];
      const long double low = c[r] - a[j] * static_cast<long double>(n[r]) -
                              b[j] * static_cast<long double>(m[r]) - product * f[j] * g[r];
      const double bound = static_cast<double>(low);
      cut[j] = bound + ((r + j) % 2 == 0 ? 1e-6 : -1e-6) * (1.0 + std::fabs(bound));
    }
    cut[7] = -std::numeric_limits<double>::infinity();
    uint16_t kept = 0;
    const PreTest test{c.data() + r, n.data() + r, m.data() + r, g.data() + r,
                       a.data(),     b.data(),     f.data(),     cut.data()};
    GetParam().fn(products.data() + r * kPanelQueries, 1, test, &kept);
    for (size_t j = 0; j < kPanelQueries; ++j) {
      const bool expected = j != 7 && (r + j) % 2 == 0;
      EXPECT_EQ((kept >> j) & 1, expected ? 1 : 0) << "row " << r << " lane " << j;
    }
  }
}

// Rounding a vector, moved or not: the integers within the bits, the scale
// a power of two that the largest value nearly fills, the squares and the
// residual within the double sums' error, the same integers from every
// form; values of ordinary size, far from the origin with a centre near
// them, and near 2^-90. And the range check at the limit, just above it,
// for NaN and infinity, in the vector body and in the tail, and for values
// too small to round.
TEST_P(PreTestForms, RoundWithinTheBitsAndMeasureWhatWasLost) {
  if (GetParam().vectorised && !vectorised_kernels_available()) GTEST_SKIP();
  const RoundFn round = GetParam().vectorised ? avx2_round : portable_round;
  constexpr float kLimit = 0x1p50f;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  struct Kind {
    float offset, spread;
    bool moved;
  };
  for (const Kind kind : {Kind{0.0f, 1e3f, false}, Kind{1e6f, 1.0f, true},
                          Kind{0.0f, 0x1p-90f, false}}) {
    for (const size_t n : {1, 7, 8, 33, 128}) {
      const int bits = rounded_bits(n);
      std::vector<float> v(n), center(n);
      for (float& x : v) x = kind.offset + kind.spread * normal(rng);
      for (float& x : center) x = kind.offset + kind.spread * normal(rng);
      if (kind.spread == 1e3f) v[n / 2] = 0.5f;  // a tie where the scale is 1
      const float* moved_by = kind.moved ? center.data() : nullptr;
      std::vector<int16_t> rounded(rounded_length(n) + 1, 77), reference(rounded_length(n));
      const RoundedVector got = round(v.data(), moved_by, n, kLimit, bits, rounded.data());
      const RoundedVector want =
          portable_round(v.data(), moved_by, n, kLimit, bits, reference.data());
      ASSERT_TRUE(got.within);
      EXPECT_EQ(rounded[rounded_length(n)], 77);  // nothing written past the length
      rounded.pop_back();
      EXPECT_EQ(rounded, reference);
      EXPECT_EQ(got.scale, want.scale);
      int exponent;
      EXPECT_EQ(std::frexp(got.scale, &exponent), 0.5);
      long double squared = 0, residual = 0;
      int16_t largest = 0;
      for (size_t i = 0; i < n; ++i) {
        const long double y = moved_value(v.data(), moved_by, i);
        squared += y * y;
        const long double d = y - static_cast<long double>(got.scale) * rounded[i];
        EXPECT_LE(std::fabs(d), got.scale / 2);
        residual += d * d;
        largest = std::max<int16_t>(largest, static_cast<int16_t>(std::abs(rounded[i])));
      }
      if (n % 2 != 0) {
        EXPECT_EQ(rounded[n], 0);
      }
      EXPECT_LE(largest, 1 << bits);
      EXPECT_GT(largest, 1 << (bits - 2));
      const long double error = static_cast<long double>(n + 2) * 0x1p-53L;
      EXPECT_LE(std::fabs(got.squared - squared), squared * error);
      EXPECT_LE(std::fabs(got.residual - residual), residual * error);
      for (const size_t at : {size_t{0}, n - 1}) {
        for (const auto& [value, within] :
             {std::pair{kLimit, true}, {-kLimit, true}, {std::nextafter(kLimit, INFINITY), false},
              {std::nanf(""), false}, {-INFINITY, false}}) {
          std::vector<float> w = v;
          w[at] = value;
          const RoundedVector checked = round(w.data(), moved_by, n, kLimit, bits, rounded.data());
          EXPECT_EQ(checked.within, within) << "n " << n << " at " << at << " value " << value;
          if (!within) {
            EXPECT_EQ(std::count(rounded.begin(), rounded.end(), 0), ptrdiff_t(rounded.size()));
          }
        }
      }
      std::vector<float> tiny(n, 0x1p-101f), zero(n, 0.0f);
      EXPECT_FALSE(round(tiny.data(), nullptr, n, kLimit, bits, rounded.data()).within);
      EXPECT_TRUE(round(zero.data(), nullptr, n, kLimit, bits, rounded.data()).within);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, PreTestForms,
                         ::testing::Values(PreTestForm{"portable", portable_pre_test, false},
                                           PreTestForm{"avx2", avx2_pre_test, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumora
