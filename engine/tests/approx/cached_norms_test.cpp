// COSINE graphs keep each vector's norm and measure only inner products.
// That must not move a single bit: the same seeded graph, built, relinked
// and searched with and without the cached norms, in every kernel form, is
// the same graph, written byte for byte, with the same hits and distances.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "approx/distances.h"
#include "approx/graph_format.h"
#include "approx/graph_insert.h"
#include "approx/graph_walk.h"
#include "approx/hnsw_index.h"
#include "approx/persistence.h"
#include "support/graph_bytes.h"
#include "test_support.h"
#include "approx/relink.h"

namespace lumora {
namespace {

// The file an index of `params` and `graph` would save.
std::vector<uint8_t> file_bytes(const HnswParams& params, const GraphState& graph) {
  return test::encode_graph(params, kDefaultEfSearch, graph);
}

// Rows that stress the norm split: unit-scale values, then rows of zeros,
// rows whose squares overflow (norm infinity), rows of subnormals whose
// squares vanish, rows mixing both, exact duplicates (tied distances) and
// negated copies (distance 2).
std::vector<float> hostile_rows(uint64_t count, uint64_t dim, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> rows(count * dim);
  for (float& value : rows) value = normal(engine);
  for (uint64_t row = 0; row < count; ++row) {
    float* v = rows.data() + row * dim;
    switch (row % 13) {
      case 3:
        std::fill(v, v + dim, 0.0f);
        break;
      case 5:
        for (uint64_t i = 0; i < dim; ++i) v[i] *= 3e19f;
        break;
      case 7:
        for (uint64_t i = 0; i < dim; ++i) v[i] *= 1e-40f;
        break;
      case 9:
        for (uint64_t i = 0; i < dim; i += 2) v[i] *= 1e30f;
        for (uint64_t i = 1; i < dim; i += 2) v[i] *= 1e-41f;
        break;
      case 11:
        std::copy(v - dim, v, v);  // the row before, exactly
        break;
      case 12:
        for (uint64_t i = 0; i < dim; ++i) v[i] = -v[i - dim];
        break;
      default:
        break;
    }
  }
  return rows;
}

HnswParams cosine_params(const KernelForm& form, uint64_t dim, bool cached) {
  HnswParams params = *HnswParams::validate(dim, Metric::kCosine, 64, 4, 24, 1234);
  params.distance_fn = form.cosine;
  params.norm_fn = cached ? form.cosine_norm : nullptr;
  params.with_norms_fn = cached ? form.cosine_with_norms : nullptr;
  params.block = cached ? form.block_kernel(Metric::kCosine) : BlockKernel{};
  return params;
}

GraphState built(const HnswParams& params, const std::vector<float>& rows) {
  const uint64_t count = rows.size() / params.dim;
  GraphState graph(params, count);
  for (uint64_t i = 0; i < count; ++i) insert_vector(params, graph, i, rows.data() + i * params.dim);
  return graph;
}

std::vector<Candidate> searched(const HnswParams& params, const GraphState& graph,
                                const float* query) {
  const Point point = point_of(params, query);
  const uint32_t entry = greedy_descent(params, graph, point, *graph.entry_point,
                                        graph.max_level, 1);
  std::vector<Candidate> found;
  search_layer(params, graph, point, entry, 16, 0, true, found);
  return found;
}

struct Case {
  uint64_t dim;
  uint64_t count;
};

class CachedNorms : public testing::TestWithParam<Case> {};

TEST_P(CachedNorms, BuildRelinkAndSearchAsWithoutThem) {
  const auto [dim, count] = GetParam();
  const std::vector<float> rows = hostile_rows(count, dim, dim);
  const std::vector<float> queries = hostile_rows(26, dim, dim + 1);
  for (const KernelForm& form : available_kernel_forms()) {
    SCOPED_TRACE(form.name);
    const HnswParams cached = cosine_params(form, dim, true);
    const HnswParams plain = cosine_params(form, dim, false);
    GraphState with_norms = built(cached, rows);
    GraphState without = built(plain, rows);
    ASSERT_EQ(file_bytes(cached, with_norms), file_bytes(plain, without));

    for (uint64_t q = 0; q < queries.size() / dim; ++q) {
      const auto a = searched(cached, with_norms, queries.data() + q * dim);
      const auto b = searched(plain, without, queries.data() + q * dim);
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].slot, b[i].slot);
        EXPECT_EQ(std::bit_cast<uint32_t>(a[i].distance), std::bit_cast<uint32_t>(b[i].distance));
      }
    }

    relink_graph(cached, with_norms, 2);
    relink_graph(plain, without, 2);
    EXPECT_EQ(file_bytes(cached, with_norms), file_bytes(plain, without));
  }
}

// Lengths below, at and between the kernels' blocks of 8 and 16.
INSTANTIATE_TEST_SUITE_P(Lengths, CachedNorms,
                         testing::Values(Case{1, 40}, Case{5, 120}, Case{16, 120},
                                         Case{37, 150}, Case{128, 150}),
                         [](const auto& info) { return "dim" + std::to_string(info.param.dim); });

// The index itself (add, compact, a save and a load) against a graph built
// without cached norms by the kernel form the index runs.
TEST(CachedNormsIndex, SavesTheGraphBuiltWithoutThem) {
  const uint64_t dim = 37;
  const std::vector<float> rows = hostile_rows(200, dim, 7);
  auto index = *HnswIndex::create(dim, Metric::kCosine, 64, 4, 24, 1234);
  std::vector<uint64_t> ids(200);
  for (uint64_t i = 0; i < ids.size(); ++i) ids[i] = i;
  ASSERT_TRUE(index->add_batch(ids, rows));
  for (uint64_t id = 0; id < ids.size(); id += 3) ASSERT_TRUE(index->remove(id));
  index->compact();

  std::vector<float> live;
  for (uint64_t id = 0; id < ids.size(); ++id) {
    if (id % 3 != 0) live.insert(live.end(), rows.begin() + id * dim, rows.begin() + (id + 1) * dim);
  }
  const HnswParams plain = cosine_params(available_kernel_forms().back(), dim, false);
  GraphState expected(plain, 0);
  for (uint64_t id = 0, slot = 0; id < ids.size(); ++id) {
    if (id % 3 != 0) insert_vector(plain, expected, id, live.data() + slot++ * dim);
  }
  const std::vector<uint8_t> file = file_bytes(plain, expected);
  index->read_shared([&](const GraphState& graph) {
    EXPECT_EQ(file_bytes(index->params(), graph), file);
  });

  // A loaded graph recomputes the norms it searches with.
  auto record = decode_graph_file(file);
  ASSERT_TRUE(record) << record.error().message();
  auto loaded = HnswIndex::from_record(std::move(*record));
  for (uint64_t q = 0; q < 13; ++q) {
    const std::span<const float> query(rows.data() + q * dim, dim);
    const auto hits = *loaded->search(query, 5, 16);
    const auto want = *index->search(query, 5, 16);
    ASSERT_EQ(hits.size(), want.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].id, want[i].id);
      EXPECT_EQ(std::bit_cast<uint32_t>(hits[i].distance),
                std::bit_cast<uint32_t>(want[i].distance));
    }
  }
  loaded->read_shared([&](const GraphState& graph) {
    ASSERT_TRUE(graph.vectors.keeps_norms());
    for (uint32_t slot = 0; slot < graph.count; ++slot) {
      EXPECT_EQ(std::bit_cast<uint32_t>(graph.vectors.norm(slot)),
                std::bit_cast<uint32_t>(cosine_norm(graph.vector(slot), dim)));
    }
  });
}

}  // namespace
}  // namespace lumora
