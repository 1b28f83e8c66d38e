// Distance kernels: both forms at every block/tail shape, their exact
// rounding order, symmetry, the cosine guard and overflow.
#include "metric.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace lumora {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Distance between two finite floats in units in the last place.
int64_t ulps_apart(float x, float y) {
  auto ordered = [](float v) {
    const int32_t i = std::bit_cast<int32_t>(v);
    return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
  };
  return std::abs(ordered(x) - ordered(y));
}

// ---------------------------------------------------------------------------
// Plain scalar models of the summation orders, written lane by lane. fmaf is
// the single-rounding fused step; everything else rounds after each operation
// (the build passes -ffp-contract=off).

using Lanes = std::array<float, 8>;

Lanes add_lanes(const Lanes& x, const Lanes& y) {
  Lanes out;
  for (int l = 0; l < 8; ++l) out[l] = x[l] + y[l];
  return out;
}

float reduce_lanes(const Lanes& s) {
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// Blocks of 32 into four accumulators, pairing (A0+A1)+(A2+A3), blocks of 8,
// horizontal reduction, then the tail term by term with separate rounding.
float blocked_sum_model(const float* a, const float* b, size_t n, bool squared_difference) {
  auto fused_block = [&](Lanes& acc, size_t at) {
    for (size_t l = 0; l < 8; ++l) {
      const float x = a[at + l], y = b[at + l];
      if (squared_difference) {
        const float d = x - y;
        acc[l] = std::fmaf(d, d, acc[l]);
      } else {
        acc[l] = std::fmaf(x, y, acc[l]);
      }
    }
  };
  size_t i = 0;
  Lanes s{};
  if (n >= 32) {
    std::array<Lanes, 4> acc{};
    for (; i + 32 <= n; i += 32) {
      for (size_t j = 0; j < 4; ++j) fused_block(acc[j], i + 8 * j);
    }
    s = add_lanes(add_lanes(acc[0], acc[1]), add_lanes(acc[2], acc[3]));
  }
  for (; i + 8 <= n; i += 8) fused_block(s, i);
  float t = reduce_lanes(s);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float term = squared_difference ? d * d : a[i] * b[i];
    t = t + term;
  }
  return t;
}

float cosine_finish_model(float dot, float norm_a_sq, float norm_b_sq) {
  const float w = std::sqrt(norm_b_sq) * std::sqrt(norm_a_sq);
  if (!(w > 0.0f) || w == kInf || std::isnan(w)) return 1.0f;
  float s = dot / w;
  if (s < -1.0f) s = -1.0f;
  if (s > 1.0f) s = 1.0f;
  return 1.0f - s;
}

float vectorised_l2_model(const float* a, const float* b, size_t n) {
  return blocked_sum_model(a, b, n, true);
}

float vectorised_dot_model(const float* a, const float* b, size_t n) {
  return -blocked_sum_model(a, b, n, false);
}

// Six accumulators over blocks of 16 (two halves of 8), pairwise merge, blocks
// of 8, reduction of each sum, then the tail.
float vectorised_cosine_model(const float* a, const float* b, size_t n) {
  struct Sums {
    Lanes d{}, p{}, q{};
  };
  auto fused_block = [&](Sums& acc, size_t at) {
    for (size_t l = 0; l < 8; ++l) {
      const float x = a[at + l], y = b[at + l];
      acc.d[l] = std::fmaf(x, y, acc.d[l]);
      acc.p[l] = std::fmaf(x, x, acc.p[l]);
      acc.q[l] = std::fmaf(y, y, acc.q[l]);
    }
  };
  size_t i = 0;
  Sums s;
  if (n >= 16) {
    Sums half0, half1;
    for (; i + 16 <= n; i += 16) {
      fused_block(half0, i);
      fused_block(half1, i + 8);
    }
    s.d = add_lanes(half0.d, half1.d);
    s.p = add_lanes(half0.p, half1.p);
    s.q = add_lanes(half0.q, half1.q);
  }
  for (; i + 8 <= n; i += 8) fused_block(s, i);
  float dot = reduce_lanes(s.d), norm_a = reduce_lanes(s.p), norm_b = reduce_lanes(s.q);
  for (; i < n; ++i) {
    const float xy = a[i] * b[i], xx = a[i] * a[i], yy = b[i] * b[i];
    dot = dot + xy;
    norm_a = norm_a + xx;
    norm_b = norm_b + yy;
  }
  return cosine_finish_model(dot, norm_a, norm_b);
}

// The scalar forms: one running sum, index order, nothing fused.
float scalar_l2_model(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    const float term = d * d;
    sum = sum + term;
  }
  return sum;
}

float scalar_dot_model(const float* a, const float* b, size_t n) {
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float term = a[i] * b[i];
    sum = sum + term;
  }
  return -sum;
}

float scalar_cosine_model(const float* a, const float* b, size_t n) {
  float dot = 0.0f, norm_a = 0.0f, norm_b = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float xy = a[i] * b[i], xx = a[i] * a[i], yy = b[i] * b[i];
    dot = dot + xy;
    norm_a = norm_a + xx;
    norm_b = norm_b + yy;
  }
  return cosine_finish_model(dot, norm_a, norm_b);
}

// ---------------------------------------------------------------------------

struct Kernel {
  const char* name;
  DistanceFn scalar;
  DistanceFn vectorised;
  DistanceFn dispatching;
  DistanceFn scalar_model;
  DistanceFn vectorised_model;
};

const Kernel kKernels[] = {
    {"l2", scalar::l2_distance, avx2::l2_distance, l2_distance, scalar_l2_model,
     vectorised_l2_model},
    {"cosine", scalar::cosine_distance, avx2::cosine_distance, cosine_distance,
     scalar_cosine_model, vectorised_cosine_model},
    {"dot", scalar::dot_distance, avx2::dot_distance, dot_distance, scalar_dot_model,
     vectorised_dot_model},
};

// No block, partial blocks, and tails of every length for both block widths.
const size_t kDims[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100};

struct Pair {
  std::vector<float> a, b;
};

class KernelTest : public testing::TestWithParam<std::tuple<Kernel, size_t>> {
 protected:
  const Kernel& kernel() const { return std::get<0>(GetParam()); }
  size_t dim() const { return std::get<1>(GetParam()); }

  // The forms that run on this machine: always scalar and the dispatcher,
  // the vectorised one only where the processor supports it.
  std::vector<std::pair<const char*, DistanceFn>> forms() const {
    std::vector<std::pair<const char*, DistanceFn>> out = {{"scalar", kernel().scalar},
                                                           {"dispatching", kernel().dispatching}};
    if (vectorised_kernels_available()) out.emplace_back("vectorised", kernel().vectorised);
    return out;
  }

  // Values spread over many binades, so that any change in the order of
  // additions or in where rounding happens shows up in the low bits.
  std::vector<Pair> spread_pairs(int count) const {
    std::mt19937 rng(static_cast<uint32_t>(dim() * 7919 + 17));
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-12, 12);
    std::vector<Pair> pairs(count);
    for (Pair& p : pairs) {
      for (size_t i = 0; i < dim(); ++i) {
        p.a.push_back(std::ldexp(mantissa(rng), exponent(rng)));
        p.b.push_back(std::ldexp(mantissa(rng), exponent(rng)));
      }
    }
    return pairs;
  }

  // Ordinary data: every term positive, so both forms are accurate to a few
  // units in the last place and must agree that closely.
  std::vector<Pair> positive_pairs(int count) const {
    std::mt19937 rng(static_cast<uint32_t>(dim() * 104729 + 3));
    std::uniform_real_distribution<float> value(0.5f, 2.0f);
    std::vector<Pair> pairs(count);
    for (Pair& p : pairs) {
      for (size_t i = 0; i < dim(); ++i) {
        p.a.push_back(value(rng));
        p.b.push_back(-value(rng) * 0.25f + 3.0f);
      }
    }
    return pairs;
  }
};

TEST_P(KernelTest, ScalarFormAddsInIndexOrderWithoutFusing) {
  for (const Pair& p : spread_pairs(20)) {
    EXPECT_EQ(bits(kernel().scalar(p.a.data(), p.b.data(), dim())),
              bits(kernel().scalar_model(p.a.data(), p.b.data(), dim())));
  }
}

TEST_P(KernelTest, VectorisedFormFollowsTheBlockedRoundingOrder) {
  if (!vectorised_kernels_available()) GTEST_SKIP() << "no AVX2+FMA here";
  for (const Pair& p : spread_pairs(20)) {
    EXPECT_EQ(bits(kernel().vectorised(p.a.data(), p.b.data(), dim())),
              bits(kernel().vectorised_model(p.a.data(), p.b.data(), dim())));
  }
}

TEST_P(KernelTest, VectorisedAgreesWithScalarWithinAFewUlps) {
  if (!vectorised_kernels_available()) GTEST_SKIP() << "no AVX2+FMA here";
  for (const Pair& p : positive_pairs(20)) {
    const float fast = kernel().vectorised(p.a.data(), p.b.data(), dim());
    const float slow = kernel().scalar(p.a.data(), p.b.data(), dim());
    if (std::string(kernel().name) == "cosine") {
      // The result is 1 - s with s near 1: compare on the scale of s.
      EXPECT_NEAR(fast, slow, 8 * std::numeric_limits<float>::epsilon());
    } else {
      EXPECT_LE(ulps_apart(fast, slow), 8) << fast << " vs " << slow;
    }
  }
}

TEST_P(KernelTest, SwappingArgumentsGivesIdenticalBits) {
  for (const auto& [form, fn] : forms()) {
    SCOPED_TRACE(form);
    for (const Pair& p : spread_pairs(10)) {
      EXPECT_EQ(bits(fn(p.a.data(), p.b.data(), dim())), bits(fn(p.b.data(), p.a.data(), dim())));
    }
  }
}

TEST_P(KernelTest, OverflowingSumsGiveTheSpecifiedInfinities) {
  struct Case {
    const char* kernel;
    float a, b, expected;
  };
  // Every product or squared difference overflows on its own.
  const Case cases[] = {
      {"l2", 3e38f, -3e38f, kInf},     {"dot", 3e38f, 3e38f, -kInf},
      {"dot", 3e38f, -3e38f, kInf},    {"cosine", 3e38f, 3e38f, 1.0f},
      {"cosine", 3e38f, -3e38f, 1.0f},
  };
  for (const Case& c : cases) {
    if (std::string(c.kernel) != kernel().name) continue;
    const std::vector<float> a(dim(), c.a), b(dim(), c.b);
    for (const auto& [form, fn] : forms()) {
      EXPECT_EQ(bits(fn(a.data(), b.data(), dim())), bits(c.expected))
          << form << " a=" << c.a << " b=" << c.b;
    }
  }
}

// The block kernels score kQueryBlock queries against one row; each score
// must carry the single kernel's bits, also for values that overflow,
// underflow, cancel or are zero (the cosine guard).
TEST_P(KernelTest, BlockKernelGivesEveryPairTheKernelsBits) {
  const std::string name = kernel().name;
  const uint8_t code = name == "l2" ? 0 : name == "cosine" ? 1 : 2;
  std::vector<std::vector<float>> vectors;
  for (const Pair& p : spread_pairs(6)) {
    vectors.push_back(p.a);
    vectors.push_back(p.b);
  }
  for (const float hostile : {3e38f, -3e38f, 1e-30f, std::ldexp(1.0f, -140), 0.0f, -0.0f}) {
    vectors.emplace_back(dim(), hostile);
    std::vector<float> alternating(dim(), hostile);
    for (size_t i = 1; i < dim(); i += 2) alternating[i] = -hostile * 0.5f;
    vectors.push_back(alternating);
  }
  std::vector<std::tuple<const char*, BlockKernel, DistanceFn>> forms = {
      {"scalar", scalar_block_kernel(code), kernel().scalar},
      {"dispatching", block_kernel_for(code), kernel().dispatching}};
  if (vectorised_kernels_available()) {
    forms.emplace_back("vectorised", avx2_block_kernel(code), kernel().vectorised);
  }
  for (const auto& [form, block, single] : forms) {
    SCOPED_TRACE(form);
    for (size_t first = 0; first + kQueryBlock <= vectors.size(); ++first) {
      const float* queries[kQueryBlock];
      float terms[kQueryBlock] = {};
      for (size_t j = 0; j < kQueryBlock; ++j) {
        queries[j] = vectors[first + j].data();
        if (block.query_term != nullptr) terms[j] = block.query_term(queries[j], dim());
      }
      for (const std::vector<float>& row : vectors) {
        float out[kQueryBlock];
        block.distances(queries, terms, row.data(), dim(), out);
        for (size_t j = 0; j < kQueryBlock; ++j) {
          ASSERT_EQ(bits(out[j]), bits(single(queries[j], row.data(), dim())))
              << "query " << first + j;
        }
      }
    }
  }
}

std::string kernel_test_name(const testing::TestParamInfo<KernelTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_dim" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllShapes, KernelTest,
                         testing::Combine(testing::ValuesIn(kKernels), testing::ValuesIn(kDims)),
                         kernel_test_name);

// ---------------------------------------------------------------------------
// Values of each metric at every shape, for every form that runs here.

class MetricValueTest : public testing::TestWithParam<size_t> {
 protected:
  size_t dim() const { return GetParam(); }

  template <typename Check>
  void for_each_form(const Kernel& k, Check check) const {
    check("scalar", k.scalar);
    check("dispatching", k.dispatching);
    if (vectorised_kernels_available()) check("vectorised", k.vectorised);
  }

  std::vector<float> random_vector(uint32_t seed) const {
    std::mt19937 rng(seed + static_cast<uint32_t>(dim()));
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<float> v(dim());
    for (float& x : v) x = value(rng);
    return v;
  }
};

const Kernel& l2_kernel() { return kKernels[0]; }
const Kernel& cosine_kernel() { return kKernels[1]; }

TEST_P(MetricValueTest, CosineWithAZeroVectorIsExactlyOne) {
  const std::vector<float> zero(dim(), 0.0f), negative_zero(dim(), -0.0f);
  const std::vector<float> v = random_vector(1);
  for_each_form(cosine_kernel(), [&](const char* form, DistanceFn fn) {
    SCOPED_TRACE(form);
    EXPECT_EQ(bits(fn(zero.data(), v.data(), dim())), bits(1.0f));
    EXPECT_EQ(bits(fn(v.data(), zero.data(), dim())), bits(1.0f));
    EXPECT_EQ(bits(fn(zero.data(), zero.data(), dim())), bits(1.0f));
    EXPECT_EQ(bits(fn(negative_zero.data(), v.data(), dim())), bits(1.0f));
  });
}

// Rounding can push the quotient a little past +-1; the clamp must keep the
// distance of parallel vectors inside [0, 2].
TEST_P(MetricValueTest, CosineOfParallelVectorsStaysWithinZeroAndTwo) {
  std::mt19937 rng(static_cast<uint32_t>(dim()));
  std::uniform_real_distribution<float> scale(0.1f, 10.0f);
  for (uint32_t seed = 0; seed < 40; ++seed) {
    const std::vector<float> v = random_vector(seed);
    const float k = seed == 0 ? 1.0f : scale(rng);  // seed 0: v with itself
    std::vector<float> same = v, opposite = v;
    for (size_t i = 0; i < dim(); ++i) {
      same[i] = k * v[i];
      opposite[i] = -k * v[i];
    }
    for_each_form(cosine_kernel(), [&](const char* form, DistanceFn fn) {
      SCOPED_TRACE(form);
      const float along = fn(v.data(), same.data(), dim());
      EXPECT_GE(along, 0.0f);
      EXPECT_LE(along, 8 * std::numeric_limits<float>::epsilon());
      const float against = fn(v.data(), opposite.data(), dim());
      EXPECT_LE(against, 2.0f);
      EXPECT_GE(against, 2.0f - 8 * std::numeric_limits<float>::epsilon());
    });
  }
}

TEST_P(MetricValueTest, CosineTreatsASubnormalNormProductAsPositive) {
  // Each square is subnormal, the norm product too; it still counts as > 0,
  // so parallel vectors are near distance 0, not the zero-vector answer 1.0.
  const std::vector<float> tiny(dim(), 1e-20f);
  for_each_form(cosine_kernel(), [&](const char* form, DistanceFn fn) {
    EXPECT_LT(fn(tiny.data(), tiny.data(), dim()), 0.5f) << form;
  });
}

TEST_P(MetricValueTest, L2IsZeroForSelfAndNineForPointsThreeApart) {
  std::vector<float> a(dim());
  for (size_t i = 0; i < dim(); ++i) a[i] = static_cast<float>(static_cast<int>(i % 13) - 6);
  for (size_t moved : {size_t{0}, dim() - 1}) {
    std::vector<float> b = a;
    b[moved] += 3.0f;
    for_each_form(l2_kernel(), [&](const char* form, DistanceFn fn) {
      SCOPED_TRACE(form);
      EXPECT_EQ(fn(a.data(), a.data(), dim()), 0.0f);
      EXPECT_EQ(fn(a.data(), b.data(), dim()), 9.0f) << "moved coordinate " << moved;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(AllShapes, MetricValueTest, testing::ValuesIn(kDims));

// ---------------------------------------------------------------------------

TEST(DotDistanceTest, IsTheNegatedInnerProduct) {
  const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
  EXPECT_EQ(scalar::dot_distance(a, b, 3), -32.0f);
  EXPECT_EQ(dot_distance(a, b, 3), -32.0f);
  if (vectorised_kernels_available()) {
    EXPECT_EQ(avx2::dot_distance(a, b, 3), -32.0f);
  }
}

TEST(KernelTableTest, IsIndexedByMetricCodeWithDotForAnyOtherCode) {
  const bool vectorised = vectorised_kernels_available();
  const DistanceFn l2 = vectorised ? avx2::l2_distance : scalar::l2_distance;
  const DistanceFn cosine = vectorised ? avx2::cosine_distance : scalar::cosine_distance;
  const DistanceFn dot = vectorised ? avx2::dot_distance : scalar::dot_distance;
  EXPECT_EQ(kernel_for(uint8_t{0}), l2);
  EXPECT_EQ(kernel_for(uint8_t{1}), cosine);
  EXPECT_EQ(kernel_for(uint8_t{2}), dot);
  EXPECT_EQ(kernel_for(uint8_t{3}), dot);
  EXPECT_EQ(kernel_for(uint8_t{255}), dot);
  EXPECT_EQ(kernel_for(Metric::kCosine), cosine);
}

TEST(KernelTableTest, DispatchingKernelsRunTheSelectedForm) {
  std::vector<float> a(100), b(100);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = std::ldexp(1.0f + 0.01f * i, static_cast<int>(i % 9) - 4);
    b[i] = std::ldexp(1.5f - 0.01f * i, static_cast<int>(i % 7) - 3);
  }
  for (const Kernel& k : kKernels) {
    const DistanceFn chosen = vectorised_kernels_available() ? k.vectorised : k.scalar;
    EXPECT_EQ(bits(k.dispatching(a.data(), b.data(), 100)), bits(chosen(a.data(), b.data(), 100)))
        << k.name;
  }
}

TEST(FiniteTest, RejectsInfinityAndEveryNaN) {
  const float values[] = {0.0f, -0.0f, 1e-45f, std::numeric_limits<float>::max(), -kInf, kInf,
                          std::bit_cast<float>(0x7FC00000u), std::bit_cast<float>(0xFF800001u)};
  const bool expected[] = {true, true, true, true, false, false, false, false};
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(is_finite_value(values[i]), expected[i]) << i;
    EXPECT_EQ(all_finite(&values[i], 1), expected[i]) << i;
  }
  std::vector<float> row(37, 1.0f);
  EXPECT_TRUE(all_finite(row.data(), row.size()));
  row[36] = std::bit_cast<float>(0x7F800001u);
  EXPECT_FALSE(all_finite(row.data(), row.size()));
}

}  // namespace
}  // namespace lumora
