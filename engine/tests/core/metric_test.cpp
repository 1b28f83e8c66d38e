// Distance kernels: every form (scalar, AVX2, AVX-512, dispatching) at every
// block/tail shape, their exact rounding order on hostile values, the cached-
// norm COSINE split, symmetry, the cosine guard and overflow.
#include "metric.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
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

struct CosineSums {
  float dot, norm_a_sq, norm_b_sq;
};

// Six accumulators over blocks of 16 (two halves of 8), pairwise merge, blocks
// of 8, reduction of each sum, then the tail.
CosineSums vectorised_cosine_sums(const float* a, const float* b, size_t n) {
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
  return {dot, norm_a, norm_b};
}

float vectorised_cosine_model(const float* a, const float* b, size_t n) {
  const CosineSums sums = vectorised_cosine_sums(a, b, n);
  return cosine_finish_model(sums.dot, sums.norm_a_sq, sums.norm_b_sq);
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

CosineSums scalar_cosine_sums(const float* a, const float* b, size_t n) {
  float dot = 0.0f, norm_a = 0.0f, norm_b = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float xy = a[i] * b[i], xx = a[i] * a[i], yy = b[i] * b[i];
    dot = dot + xy;
    norm_a = norm_a + xx;
    norm_b = norm_b + yy;
  }
  return {dot, norm_a, norm_b};
}

float scalar_cosine_model(const float* a, const float* b, size_t n) {
  const CosineSums sums = scalar_cosine_sums(a, b, n);
  return cosine_finish_model(sums.dot, sums.norm_a_sq, sums.norm_b_sq);
}

// ---------------------------------------------------------------------------

// Every form under test: each instruction set that runs here, and the
// dispatching kernels. A form is either scalar or vectorised, which decides
// the rounding order it must follow.
struct Form {
  KernelForm kernels;
  bool vectorised;
};

std::vector<Form> forms_here() {
  std::vector<Form> forms;
  for (const KernelForm& form : available_kernel_forms()) {
    forms.push_back({form, std::string(form.name) != "scalar"});
  }
  // The scans' kernels depend on where their rows start: on a cache line,
  // or 32 bytes into one, as a store file's rows do.
  alignas(64) static const float kRows[16] = {};
  forms.push_back({{"dispatching", l2_distance, cosine_distance, dot_distance, cosine_norm,
                    cosine_distance_with_norms, l2_with_bound_kernel(),
                    [](Metric metric) { return block_kernel_for(metric); },
                    [](Metric metric) { return streaming_block_kernel_for(metric, kRows); },
                    [](Metric metric) { return in_cache_block_kernel_for(metric, kRows); },
                    split_in_cache_block_kernel_for},
                   vectorised_kernels_available()});
  forms.push_back({{"dispatching, rows 32 bytes into a line", l2_distance, cosine_distance,
                    dot_distance, cosine_norm, cosine_distance_with_norms, l2_with_bound_kernel(),
                    [](Metric metric) { return block_kernel_for(metric); },
                    [](Metric metric) { return streaming_block_kernel_for(metric, kRows + 8); },
                    [](Metric metric) { return in_cache_block_kernel_for(metric, kRows + 8); },
                    split_in_cache_block_kernel_for},
                   vectorised_kernels_available()});
  return forms;
}

struct Kernel {
  const char* name;
  DistanceFn KernelForm::*member;
  DistanceFn scalar_model;
  DistanceFn vectorised_model;

  DistanceFn of(const Form& form) const { return form.kernels.*member; }
  DistanceFn model_of(const Form& form) const {
    return form.vectorised ? vectorised_model : scalar_model;
  }
};

const Kernel kKernels[] = {
    {"l2", &KernelForm::l2, scalar_l2_model, vectorised_l2_model},
    {"cosine", &KernelForm::cosine, scalar_cosine_model, vectorised_cosine_model},
    {"dot", &KernelForm::dot, scalar_dot_model, vectorised_dot_model},
};

const Kernel& l2_kernel() { return kKernels[0]; }
const Kernel& cosine_kernel() { return kKernels[1]; }
const Kernel& dot_kernel() { return kKernels[2]; }

// No block, partial blocks, and tails of every length for both block widths.
const size_t kDims[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100};

struct Pair {
  std::vector<float> a, b;
};

// ---------------------------------------------------------------------------
// Exact rounding order of every form on hostile values, at every length from
// 1 to 300: each form must give its model's bits, so all vectorised forms
// (AVX2, AVX-512, the dispatcher) give identical bits. Inputs are finite, as
// everywhere the kernels are called; sums may still overflow.

constexpr size_t kMaxLength = 300;

struct HostileCase {
  const char* name;
  // Fills both vectors (kMaxLength elements each); shorter lengths use
  // prefixes.
  void (*fill)(std::mt19937& rng, std::vector<float>& a, std::vector<float>& b);
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

float spread_value(std::mt19937& rng, int min_exponent, int max_exponent) {
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(min_exponent, max_exponent);
  return std::ldexp(mantissa(rng), exponent(rng));
}

const HostileCase kHostileCases[] = {
    // Many binades: any change in the order of additions or in where
    // rounding happens shows up in the low bits.
    {"spread_binades",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = spread_value(rng, -12, 12);
         b[i] = spread_value(rng, -12, 12);
       }
     }},
    // b = +-a: inner products cancel term by term, L2 differences are 0 or 2a.
    {"cancelling",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = spread_value(rng, -20, 40);
         b[i] = rng() % 2 ? a[i] : -a[i];
       }
     }},
    // Squares near the top of the range: partial sums overflow in some
    // accumulators and not others; DOT meets both infinities (NaN).
    {"overflowing_sums",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = spread_value(rng, 58, 64);
         b[i] = spread_value(rng, 58, 64);
       }
     }},
    // Products that overflow on their own, to either infinity.
    {"infinite_products",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = spread_value(rng, 64, 128);
         b[i] = spread_value(rng, 64, 128);
       }
     }},
    // Subnormal inputs, and products that are subnormal or underflow to 0.
    {"subnormal",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = spread_value(rng, -149, -60);
         b[i] = spread_value(rng, -149, -60);
       }
     }},
    {"one_zero_vector",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = i % 3 ? 0.0f : -0.0f;
         b[i] = spread_value(rng, -12, 12);
       }
     }},
    {"both_zero_vectors",
     [](std::mt19937&, std::vector<float>& a, std::vector<float>& b) {
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = i % 2 ? 0.0f : -0.0f;
         b[i] = i % 5 ? -0.0f : 0.0f;
       }
     }},
    // Every element drawn from the boundary values, all mixed together.
    {"boundary_mix",
     [](std::mt19937& rng, std::vector<float>& a, std::vector<float>& b) {
       constexpr float kPool[] = {0.0f,  -0.0f, 1e-45f,  -1e-45f, 1.17549435e-38f,
                                  1e-20f, 1.0f,  -1.0f,   1e19f,   -1e19f,
                                  3e38f,  -3e38f, std::numeric_limits<float>::max()};
       for (size_t i = 0; i < kMaxLength; ++i) {
         a[i] = kPool[rng() % std::size(kPool)];
         b[i] = kPool[rng() % std::size(kPool)];
       }
     }},
};

class HostileValueTest : public testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    std::mt19937 rng(12345);
    a_.resize(kMaxLength);
    b_.resize(kMaxLength);
    GetParam().fill(rng, a_, b_);
  }

  // Bit-exact comparison over every length; reports only the first mismatch
  // of each label so that a broken form does not flood the log.
  template <typename Actual, typename Expected>
  void expect_same_bits_at_every_length(const std::string& label, Actual actual,
                                        Expected expected) const {
    for (size_t n = 1; n <= kMaxLength; ++n) {
      const float got = actual(a_.data(), b_.data(), n), want = expected(a_.data(), b_.data(), n);
      if (bits(got) != bits(want)) {
        ADD_FAILURE() << label << " at length " << n << ": " << got << " (0x" << std::hex
                      << bits(got) << ") instead of " << want << " (0x" << bits(want) << ")";
        return;
      }
    }
  }

  std::vector<float> a_, b_;
};

TEST_P(HostileValueTest, EveryFormFollowsItsRoundingOrderBitForBit) {
  for (const Form& form : forms_here()) {
    for (const Kernel& kernel : kKernels) {
      expect_same_bits_at_every_length(std::string(form.kernels.name) + " " + kernel.name,
                                       kernel.of(form), kernel.model_of(form));
    }
  }
}

// The cached-norm split of COSINE: the norm is exactly the square root of the
// squared norm the full kernel sums, and the inner-product-only kernel with
// the two norms gives the full kernel's bits.
TEST_P(HostileValueTest, CachedNormsGiveTheFullCosineBits) {
  for (const Form& form : forms_here()) {
    const KernelForm& k = form.kernels;
    auto sums = form.vectorised ? vectorised_cosine_sums : scalar_cosine_sums;
    expect_same_bits_at_every_length(
        std::string(k.name) + " cosine_norm",
        [&](const float* a, const float*, size_t n) { return k.cosine_norm(a, n); },
        [&](const float* a, const float*, size_t n) {
          return std::sqrt(sums(a, a, n).norm_a_sq);
        });
    expect_same_bits_at_every_length(
        std::string(k.name) + " cosine_distance_with_norms",
        [&](const float* a, const float* b, size_t n) {
          return k.cosine_with_norms(a, b, n, k.cosine_norm(a, n), k.cosine_norm(b, n));
        },
        k.cosine);
  }
}

// L2 with a bound, at partial sums after 32, 96, 160, ... terms: it stops at
// the first partial sum (the form's own L2 of that prefix) that exceeds the
// threshold, and otherwise gives the form's L2 bits. Thresholds from half to
// twice the full distance stop at every depth; NaN and +inf never stop, and
// neither does a partial sum that overflowed.
TEST_P(HostileValueTest, L2WithBoundStopsAtTheFirstPartialSumAboveTheThreshold) {
  constexpr size_t kFirst = 32, kEvery = 64;
  for (const Form& form : forms_here()) {
    const KernelForm& k = form.kernels;
    for (size_t n = 1; n <= kMaxLength; ++n) {
      const float full = k.l2(a_.data(), b_.data(), n);
      for (const double threshold : {0.5 * full, 0.9 * full, 2.0 * full,
                                     std::numeric_limits<double>::quiet_NaN(), kInf * 1.0}) {
        size_t expected_stop = 0;
        for (size_t m = kFirst; m < n && expected_stop == 0; m += kEvery) {
          if (partial_exceeds(k.l2(a_.data(), b_.data(), m), threshold)) expected_stop = m;
        }
        const BoundedL2 got = k.l2_with_bound(a_.data(), b_.data(), n, threshold, kFirst, kEvery);
        ASSERT_EQ(got.stopped_after, expected_stop)
            << k.name << " length " << n << " threshold " << threshold;
        if (expected_stop == 0) {
          ASSERT_EQ(bits(got.distance), bits(full)) << k.name << " length " << n;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileValueTest, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------

class KernelTest : public testing::TestWithParam<std::tuple<Kernel, size_t>> {
 protected:
  const Kernel& kernel() const { return std::get<0>(GetParam()); }
  size_t dim() const { return std::get<1>(GetParam()); }

  // Values spread over many binades, so that any change in the order of
  // additions or in where rounding happens shows up in the low bits.
  std::vector<Pair> spread_pairs(int count) const {
    std::mt19937 rng(static_cast<uint32_t>(dim() * 7919 + 17));
    std::vector<Pair> pairs(count);
    for (Pair& p : pairs) {
      for (size_t i = 0; i < dim(); ++i) {
        p.a.push_back(spread_value(rng, -12, 12));
        p.b.push_back(spread_value(rng, -12, 12));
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

TEST_P(KernelTest, VectorisedAgreesWithScalarWithinAFewUlps) {
  const std::vector<Form> forms = forms_here();
  const DistanceFn scalar_fn = kernel().of(forms.front());
  for (const Form& form : forms) {
    if (!form.vectorised) continue;
    SCOPED_TRACE(form.kernels.name);
    for (const Pair& p : positive_pairs(20)) {
      const float fast = kernel().of(form)(p.a.data(), p.b.data(), dim());
      const float slow = scalar_fn(p.a.data(), p.b.data(), dim());
      if (std::string(kernel().name) == "cosine") {
        // The result is 1 - s with s near 1: compare on the scale of s.
        EXPECT_NEAR(fast, slow, 8 * std::numeric_limits<float>::epsilon());
      } else {
        EXPECT_LE(ulps_apart(fast, slow), 8) << fast << " vs " << slow;
      }
    }
  }
}

TEST_P(KernelTest, SwappingArgumentsGivesIdenticalBits) {
  for (const Form& form : forms_here()) {
    SCOPED_TRACE(form.kernels.name);
    const DistanceFn fn = kernel().of(form);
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
    for (const Form& form : forms_here()) {
      EXPECT_EQ(bits(kernel().of(form)(a.data(), b.data(), dim())), bits(c.expected))
          << form.kernels.name << " a=" << c.a << " b=" << c.b;
    }
  }
}

// The block kernels of every form.
struct BlockShape {
  const char* name;
  BlockKernel (*KernelForm::*kernel)(Metric);
};

std::vector<std::pair<Form, BlockShape>> block_shapes() {
  std::vector<std::pair<Form, BlockShape>> shapes;
  for (const Form& form : forms_here()) {
    shapes.push_back({form, {"block", &KernelForm::block_kernel}});
    shapes.push_back({form, {"streaming", &KernelForm::streaming_block_kernel}});
    shapes.push_back({form, {"in cache", &KernelForm::in_cache_block_kernel}});
    shapes.push_back({form, {"in cache, split loads", &KernelForm::split_in_cache_block_kernel}});
  }
  return shapes;
}

// A block kernel scores its width of vectors against one; each score must
// carry the single kernel's bits of the same form, also for values that
// overflow, underflow, cancel or are zero (the cosine guard), whichever side
// of the pair a vector is on.
TEST_P(KernelTest, BlockKernelGivesEveryPairTheKernelsBits) {
  const std::string name = kernel().name;
  const Metric code = name == "l2"       ? Metric::kL2
                      : name == "cosine" ? Metric::kCosine
                                         : Metric::kDot;
  std::vector<std::vector<float>> vectors;
  for (const Pair& p : spread_pairs(6)) {
    vectors.push_back(p.a);
    vectors.push_back(p.b);
  }
  for (const float hostile :
       {3e38f, -3e38f, 1e-30f, -1e-30f, std::ldexp(1.0f, -140), 0.0f, -0.0f}) {
    vectors.emplace_back(dim(), hostile);
    std::vector<float> alternating(dim(), hostile);
    for (size_t i = 1; i < dim(); i += 2) alternating[i] = -hostile * 0.5f;
    vectors.push_back(alternating);
  }
  for (const auto& [form, shape] : block_shapes()) {
    SCOPED_TRACE(std::string(form.kernels.name) + " " + shape.name);
    const BlockKernel block = (form.kernels.*shape.kernel)(code);
    const DistanceFn single = kernel().of(form);
    ASSERT_GE(block.width, 1u);
    ASSERT_LE(block.width, kMaxBlockWidth);
    auto term = [&](const std::vector<float>& v) {
      return block.term != nullptr ? block.term(v.data(), dim()) : 0.0f;
    };
    for (size_t first = 0; first + block.width <= vectors.size(); ++first) {
      const float* many[kMaxBlockWidth];
      float terms[kMaxBlockWidth] = {};
      for (size_t p = 0; p < block.width; ++p) {
        many[p] = vectors[first + p].data();
        terms[p] = term(vectors[first + p]);
      }
      for (const std::vector<float>& one : vectors) {
        float out[kMaxBlockWidth];
        block.distances(one.data(), term(one), many, terms, dim(), out);
        for (size_t p = 0; p < block.width; ++p) {
          ASSERT_EQ(bits(out[p]), bits(single(many[p], one.data(), dim())))
              << "vector " << first + p;
          ASSERT_EQ(bits(out[p]), bits(single(one.data(), many[p], dim())))
              << "vector " << first + p;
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
    for (const Form& form : forms_here()) check(form.kernels.name, k.of(form));
  }

  std::vector<float> random_vector(uint32_t seed) const {
    std::mt19937 rng(seed + static_cast<uint32_t>(dim()));
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<float> v(dim());
    for (float& x : v) x = value(rng);
    return v;
  }
};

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
  for (const Form& form : forms_here()) {
    EXPECT_EQ(dot_kernel().of(form)(a, b, 3), -32.0f) << form.kernels.name;
  }
}

// The forms are listed narrowest first, and exactly those whose instructions
// and register state this processor and OS support (as the compiler's own
// run-time check sees them) are listed.
TEST(KernelFormsTest, ListsTheFormsThisProcessorRuns) {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512bw");
  std::vector<std::string> expected = {"scalar"};
  if (avx2) expected.push_back("avx2");
  if (avx512) expected.push_back("avx512");
  std::vector<std::string> names;
  for (const KernelForm& form : available_kernel_forms()) names.push_back(form.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(vectorised_kernels_available(), avx2);
}

TEST(KernelTableTest, IsIndexedByMetricCodeWithDotForAnyOtherCode) {
  const KernelForm& widest = available_kernel_forms().back();
  EXPECT_EQ(kernel_for(uint8_t{0}), widest.l2);
  EXPECT_EQ(kernel_for(uint8_t{1}), widest.cosine);
  EXPECT_EQ(kernel_for(uint8_t{2}), widest.dot);
  EXPECT_EQ(kernel_for(uint8_t{3}), widest.dot);
  EXPECT_EQ(kernel_for(uint8_t{255}), widest.dot);
  EXPECT_EQ(kernel_for(Metric::kCosine), widest.cosine);
}

TEST(KernelTableTest, DispatchingKernelsRunTheWidestForm) {
  std::vector<float> a(100), b(100);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = std::ldexp(1.0f + 0.01f * i, static_cast<int>(i % 9) - 4);
    b[i] = std::ldexp(1.5f - 0.01f * i, static_cast<int>(i % 7) - 3);
  }
  const std::vector<Form> forms = forms_here();
  const Form& widest = forms[forms.size() - 2];
  const Form& dispatching = forms.back();
  for (const Kernel& k : kKernels) {
    EXPECT_EQ(bits(k.of(dispatching)(a.data(), b.data(), 100)),
              bits(k.of(widest)(a.data(), b.data(), 100)))
        << k.name;
  }
  const float norm_a = widest.kernels.cosine_norm(a.data(), 100);
  EXPECT_EQ(bits(cosine_norm(a.data(), 100)), bits(norm_a));
  EXPECT_EQ(bits(cosine_distance_with_norms(a.data(), b.data(), 100, norm_a, 1.5f)),
            bits(widest.kernels.cosine_with_norms(a.data(), b.data(), 100, norm_a, 1.5f)));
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
