/*
 * Exercises ExactIndex through its public calls: rows go in by add or add_batch, move when remove
 * fills a hole, and come back through get, get_batch and search. Refusals are checked by message
 * and then by reading the index again, so a call that fails halfway would show. Rankings are
 * compared with hand-worked orders, or with distances taken directly from kernel_for and sorted by
 * sort_hits. The last test shares one index between two searching threads and a writing one, and
 * collects outcomes in atomics and a list until the threads are joined.
 */
#include "flat/exact_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cosine_cases.h"
#include "test_support.h"

namespace lumora {
namespace {

using test::error_of;
using test::ids_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The index is handed out through a unique_ptr, so tests reach it with an arrow. A failed creation
// is reported with EXPECT_TRUE, since an ASSERT macro cannot be used in a function returning a
// value.
std::unique_ptr<ExactIndex> make_index(uint64_t dim, Metric metric = Metric::kL2) {
  auto created = ExactIndex::create(dim, metric);
  EXPECT_TRUE(created.has_value());
  return std::move(*created);
}

TEST(ExactIndexCreate, RejectsZeroAndHugeDimensions) {
  EXPECT_EQ(error_of(ExactIndex::create(0, Metric::kL2)), "dimension must be > 0");
  auto huge = ExactIndex::create(uint64_t{1} << 62, Metric::kL2);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind(), ErrorKind::kInvalidParameter);
  // Only part of the message is matched; the kind above already fixes the category.
  EXPECT_NE(huge.error().message().find("dim * size_of::<f32>() overflows usize"),
            std::string::npos);
  // Four bytes for each of 2^62 - 1 floats come to 2^64 - 4, the largest row size that still fits
  // in 64 bits.
  auto largest = ExactIndex::create((uint64_t{1} << 62) - 1, Metric::kDot);
  ASSERT_TRUE(largest.has_value());  // creating reserves nothing
  EXPECT_EQ((*largest)->size(), 0u);
  EXPECT_EQ((*largest)->metric(), Metric::kDot);
}

// Each row is one call and the message its first failing check must give.
struct CheckOrderCase {
  const char* name;
  std::vector<float> vector;
  // Used by the search call only; add ignores it.
  uint64_t k;
  const char* add_error;
  const char* search_error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// parameter type. Without it a failing case would be printed as raw bytes.
void PrintTo(const CheckOrderCase& c, std::ostream* out) {
  *out << c.name << ": vector " << testing::PrintToString(c.vector) << ", k " << c.k;
}

class CheckOrder : public testing::TestWithParam<CheckOrderCase> {};

// The same vector goes to add, under the already stored id 7, and to search. One case can thus
// break length, finiteness and the final duplicate or k check together. The stored row is read
// back because an unchanged size would not rule out an overwrite.
TEST_P(CheckOrder, FirstFailingCheckDecides) {
  const CheckOrderCase& c = GetParam();
  auto index = make_index(4);
  ASSERT_TRUE(index->add(7, std::vector<float>{1, 1, 1, 1}).has_value());
  EXPECT_EQ(error_of(index->add(7, c.vector)), c.add_error);
  EXPECT_EQ(error_of(index->search(c.vector, c.k)), c.search_error);
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(*index->get(7), (std::vector<float>{1, 1, 1, 1}));
}

// The faults are peeled off one at a time: the first case breaks length, finiteness and the last
// check at once, the second has the right length, and the fourth is left with only the duplicate
// id and k = 0.
INSTANTIATE_TEST_SUITE_P(
    ExactIndex, CheckOrder,
    testing::Values(
        CheckOrderCase{"length_before_finiteness_and_k", {kNaN, 1, 1}, 0,
                       "dimension mismatch: expected 4, got 3",
                       "dimension mismatch: expected 4, got 3"},
        CheckOrderCase{"finiteness_before_duplicate_and_k", {1, kInf, 1, 1}, 0,
                       "vector must contain only finite values",
                       "query must contain only finite values"},
        CheckOrderCase{"negative_infinity_is_not_finite", {1, 1, -kInf, 1}, 1,
                       "vector must contain only finite values",
                       "query must contain only finite values"},
        CheckOrderCase{"duplicate_and_k_last", {1, 2, 3, 4}, 0, "duplicate id: 7",
                       "k must be > 0"}),
    [](const testing::TestParamInfo<CheckOrderCase>& info) { return info.param.name; });

struct BatchCase {
  const char* name;
  std::vector<uint64_t> ids;
  // Rows lie end to end: at dimension 2, the row of ids[i] is values[2 * i] and values[2 * i + 1].
  std::vector<float> values;
  const char* error;
};

void PrintTo(const BatchCase& c, std::ostream* out) {
  *out << c.name << ": ids " << testing::PrintToString(c.ids) << ", values "
       << testing::PrintToString(c.values);
}

class BatchAllOrNothing : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchAllOrNothing, RefusedBatchStoresNothing) {
  const BatchCase& c = GetParam();
  auto index = make_index(2);
  ASSERT_TRUE(index->add(5, std::vector<float>{0.5f, 0.5f}).has_value());
  EXPECT_EQ(error_of(index->add_batch(c.ids, c.values)), c.error);
  EXPECT_EQ(index->size(), 1u);
  // Some batches include id 5, which was stored beforehand and must remain, while every other id
  // must be absent even if it came before the offending one.
  for (const uint64_t id : c.ids) EXPECT_EQ(index->contains(id), id == 5) << id;
  EXPECT_EQ(*index->get(5), (std::vector<float>{0.5f, 0.5f}));
}

// In the batch 3, 4, 5, 3 the stored id 5 is reached at position 2, before 3 repeats at position
// 3, so 5 is reported. Looking for repeats inside the batch first, and for stored ids afterwards,
// would report 3 instead.
INSTANTIATE_TEST_SUITE_P(
    ExactIndex, BatchAllOrNothing,
    testing::Values(
        BatchCase{"repeat_inside_batch", {1, 2, 1}, {1, 1, 2, 2, 3, 3}, "duplicate id: 1"},
        BatchCase{"first_offender_in_batch_order", {3, 4, 5, 3}, {1, 1, 2, 2, 3, 3, 4, 4},
                  "duplicate id: 5"},
        BatchCase{"already_stored", {1, 5}, {1, 1, 2, 2}, "duplicate id: 5"},
        BatchCase{"length_before_finiteness", {1, 2}, {kNaN, 1, 2},
                  "batch length mismatch: 2 ids need 4 floats at dimension 2, got 3"},
        BatchCase{"finiteness_before_duplicates", {5, 5}, {1, 1, 2, kNaN},
                  "vector batch must contain only finite values"}),
    [](const testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// Eight ids at dimension 2^61 need 2^64 floats, which wraps to 0 in 64 bits. That would equal the
// length of the empty values, so an unchecked product would let this batch pass the length
// comparison.
TEST(ExactIndex, BatchLengthOverflowIsInvalidParameter) {
  auto index = make_index(uint64_t{1} << 61);
  std::vector<uint64_t> ids(8);
  const Status status = index->add_batch(ids, {});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::kInvalidParameter);
  EXPECT_NE(status.error().message().find("ids.len() * dim overflows usize"), std::string::npos);
}

TEST(ExactIndex, EmptyBatchSucceedsAndChangesNothing) {
  auto index = make_index(3);
  EXPECT_TRUE(index->add_batch({}, {}).has_value());
  EXPECT_EQ(index->size(), 0u);
}

TEST(ExactIndex, BatchRowsKeepTheirIds) {
  auto index = make_index(2);
  ASSERT_TRUE(index->add_batch(std::vector<uint64_t>{10, 20, 30},
                               std::vector<float>{1, 2, 3, 4, 5, 6})
                  .has_value());
  EXPECT_EQ(*index->get(20), (std::vector<float>{3, 4}));
  EXPECT_EQ(index->size(), 3u);
}

// Ids 4 and 9 hold the same vector at distance 1 from the query, and id 1 is at squared distance
// 50. Both insertion orders are tried because with k = 1 a search that kept the first of two equal
// rows would return 9 when 9 was added first.
TEST(ExactIndex, TiesRankBySmallerIdWhateverTheInsertionOrder) {
  for (const bool larger_first : {true, false}) {
    auto index = make_index(2);
    const std::vector<float> same{1, 0};
    ASSERT_TRUE(index->add(larger_first ? 9 : 4, same).has_value());
    ASSERT_TRUE(index->add(larger_first ? 4 : 9, same).has_value());
    ASSERT_TRUE(index->add(1, std::vector<float>{5, 5}).has_value());
    auto all = index->search(std::vector<float>{0, 0}, 3);
    EXPECT_EQ(ids_of(*all), (std::vector<uint64_t>{4, 9, 1}));
    auto one = index->search(std::vector<float>{0, 0}, 1);
    EXPECT_EQ(ids_of(*one), (std::vector<uint64_t>{4}));
  }
}

TEST(ExactIndex, SignedZeroDistancesTie) {
  // Under DOT an orthogonal row gives -0.0 or +0.0 depending on signs.
  auto index = make_index(2, Metric::kDot);
  ASSERT_TRUE(index->add(8, std::vector<float>{0, 1}).has_value());
  ASSERT_TRUE(index->add(3, std::vector<float>{0, -1}).has_value());
  auto hits = index->search(std::vector<float>{1, 0}, 2);
  // The two distances must compare equal whatever their signs, so the smaller id wins although 8
  // was added first.
  EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{3, 8}));
}

TEST(ExactIndex, OverflowedDistancesRankAfterOrdinaryOnes) {
  // Finite rows whose dot product overflows to +inf or -inf.
  auto index = make_index(1, Metric::kDot);
  // The product of big with itself is about 9e76, far beyond the largest float of about 3.4e38, so
  // it becomes infinite. DOT distances are negated products, which is why the positive row gets
  // -inf.
  const float big = 3e38f;
  ASSERT_TRUE(index->add(1, std::vector<float>{big}).has_value());    // -inf
  ASSERT_TRUE(index->add(2, std::vector<float>{-big}).has_value());   // +inf
  ASSERT_TRUE(index->add(3, std::vector<float>{1}).has_value());      // finite
  auto hits = index->search(std::vector<float>{big}, 2);
  // With k = 2 the row at -inf is the one dropped, although it is numerically the smallest. The
  // overflow order must therefore apply while hits are selected, not just when the kept ones are
  // sorted.
  EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{3, 2}));
  hits = index->search(std::vector<float>{big}, 3);
  EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{3, 2, 1}));
}

TEST(ExactIndex, SearchMatchesAFullSortUnderEveryMetric) {
  for (const Metric metric : {Metric::kL2, Metric::kCosine, Metric::kDot}) {
    auto index = make_index(5, metric);
    std::vector<float> row(5);
    for (uint64_t id = 0; id < 300; ++id) {
      // Values run from -5 to 5 and repeat every 11 ids, so the 300 rows hold just 11 distinct
      // vectors, each stored 27 or 28 times. The nearest vector alone has more copies than the 17
      // hits requested, so the cut falls inside a group of ties and ids decide which rows stay.
      for (size_t j = 0; j < 5; ++j) row[j] = static_cast<float>((id * 7 + j * 13) % 11) - 5;
      ASSERT_TRUE(index->add(id * 3, row).has_value());
    }
    const std::vector<float> query{1, -2, 0.5f, 3, 0};
    std::vector<SearchHit> expected;
    for (uint64_t id = 0; id < 300; ++id) {
      // The row is read within the same full expression as the kernel call, so a temporary
      // returned by get is still alive when its data is used.
      expected.push_back({id * 3, kernel_for(metric)(query.data(), index->get(id * 3)->data(), 5)});
    }
    sort_hits(expected);
    expected.resize(17);
    auto hits = index->search(query, 17);
    ASSERT_EQ(hits->size(), 17u);
    for (size_t i = 0; i < 17; ++i) {
      EXPECT_EQ((*hits)[i].id, expected[i].id);
      EXPECT_EQ((*hits)[i].distance, expected[i].distance);
    }
  }
}

// COSINE keeps each row's norm beside it; through add, add_batch and the
// swap of remove, every distance must stay the uncached kernel's, in search
// and in search_batch.
class CachedCosineNorms : public testing::TestWithParam<size_t> {};

TEST_P(CachedCosineNorms, GiveTheUncachedKernelsBits) {
  const size_t dim = GetParam();
  const std::vector<std::vector<float>> vectors = test::cosine_vectors(dim, 11);
  auto index = make_index(dim, Metric::kCosine);
  // cosine_vectors returns 20 vectors, so ids 0 to 9 are stored by add and 10 to 19 by add_batch,
  // covering both ways a norm can be recorded.
  const size_t single = vectors.size() / 2;
  for (size_t i = 0; i < single; ++i) ASSERT_TRUE(index->add(i, vectors[i]).has_value());
  std::vector<uint64_t> ids;
  std::vector<float> values;
  for (size_t i = single; i < vectors.size(); ++i) {
    ids.push_back(i);
    values.insert(values.end(), vectors[i].begin(), vectors[i].end());
  }
  ASSERT_TRUE(index->add_batch(ids, values).has_value());
  // Ids 0 and 3 came from add and id 10 from add_batch. The rows moved into their places are 19,
  // 18 and 17 in turn: the scaled copy, the one with a single huge element and the one filled with
  // -3e38. A norm left behind in the old slot would give such a row a wrong distance.
  for (const uint64_t id : {uint64_t{0}, uint64_t{single}, uint64_t{3}}) {
    ASSERT_TRUE(index->remove(id).has_value());  // the last row moves into its place
  }
  const auto row_of = [&](uint64_t id) { return *index->get(id); };
  // The spans only view the vectors, which must stay alive and unmoved until search_batch returns.
  // Vectors whose rows were removed still serve as queries.
  std::vector<std::span<const float>> queries(vectors.begin(), vectors.end());
  const BatchHits table = *index->search_batch(queries, index->size(), 2);
  for (size_t q = 0; q < vectors.size(); ++q) {
    SCOPED_TRACE(q);
    // Asking for as many hits as there are rows puts every remaining row's distance in the result,
    // so none escapes the comparison.
    const std::vector<SearchHit> hits = *index->search(vectors[q], index->size());
    test::expect_uncached_kernel_bits(hits, vectors[q], row_of);
    test::expect_uncached_kernel_bits(test::table_row(table, q), vectors[q], row_of);
  }
}

INSTANTIATE_TEST_SUITE_P(ExactIndex, CachedCosineNorms, testing::ValuesIn(test::kCosineDims));

TEST(ExactIndex, RemovalMovesTheLastRowIntoTheHole) {
  auto index = make_index(2);
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(index->add(id, std::vector<float>{float(id), float(id)}).has_value());
  }
  ASSERT_TRUE(index->remove(1).has_value());
  EXPECT_EQ(index->size(), 2u);
  EXPECT_FALSE(index->contains(1));
  // Id 3 was the last row and now sits where id 1 was. Reading it by id shows that the lookup
  // followed the move.
  EXPECT_EQ(*index->get(3), (std::vector<float>{3, 3}));
  EXPECT_EQ(*index->get(2), (std::vector<float>{2, 2}));
  EXPECT_EQ(ids_of(*index->search(std::vector<float>{0, 0}, 10)),
            (std::vector<uint64_t>{2, 3}));
  // The moved row is still removable and re-addable.
  ASSERT_TRUE(index->remove(3).has_value());
  ASSERT_TRUE(index->add(3, std::vector<float>{0, 0}).has_value());
  // Id 3 was added again at the query point, so its distance is 0 and it now precedes id 2. Its
  // former values (3, 3) would have kept it second.
  EXPECT_EQ(ids_of(*index->search(std::vector<float>{0, 0}, 10)),
            (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(error_of(index->remove(1)), "vector not found: 1");
  EXPECT_EQ(error_of(index->get(1)), "vector not found: 1");
}

TEST(ExactIndex, GetBatchCopiesRowsInTheOrderAskedOrNothing) {
  auto index = make_index(2);
  for (uint64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(index->add(id, std::vector<float>{float(id), -float(id)}).has_value());
  }
  ASSERT_TRUE(index->remove(1).has_value());  // row 3 (id 4) moves to row 0
  EXPECT_EQ(index->ids(), (std::vector<uint64_t>{4, 2, 3}));

  std::vector<float> out(6, 9.0f);
  // An id may be asked for twice; the output holds one row per request, here 3 requests of 2
  // floats.
  ASSERT_TRUE(index->get_batch(std::vector<uint64_t>{3, 4, 3}, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{3, -3, 4, -4, 3, -3}));

  // The first missing id in the order given decides; nothing is written.
  std::vector<float> untouched(6, 9.0f);
  // Id 2 exists and comes first, so copying rows while looking them up would already have
  // overwritten the output before 7 was found missing. Ids 7 and 1 are both absent, and the
  // earlier one is named.
  EXPECT_EQ(error_of(index->get_batch(std::vector<uint64_t>{2, 7, 1}, untouched)),
            "vector not found: 7");
  EXPECT_EQ(untouched, std::vector<float>(6, 9.0f));
  EXPECT_TRUE(index->get_batch({}, {}).has_value());
}

TEST(ExactIndex, RemovingTheOnlyRowLeavesAnEmptySearchableIndex) {
  auto index = make_index(2);
  EXPECT_TRUE(index->search(std::vector<float>{0, 0}, 3)->empty());
  ASSERT_TRUE(index->add(1, std::vector<float>{1, 1}).has_value());
  ASSERT_TRUE(index->remove(1).has_value());
  EXPECT_EQ(index->size(), 0u);
  EXPECT_TRUE(index->search(std::vector<float>{0, 0}, 3)->empty());
  // The check on k still applies when there are no rows, so an empty index does not turn a bad
  // argument into an empty answer.
  EXPECT_EQ(error_of(index->search(std::vector<float>{0, 0}, 0)), "k must be > 0");
}

TEST(ExactIndex, KBeyondSizeReturnsEverythingSorted) {
  auto index = make_index(1);
  for (const uint64_t id : {4, 1, 3, 2}) {
    ASSERT_TRUE(index->add(id, std::vector<float>{float(id)}).has_value());
  }
  // The largest 64-bit value catches any allocation sized by k instead of by the number of rows.
  for (const uint64_t k : {uint64_t{5}, std::numeric_limits<uint64_t>::max()}) {
    auto hits = index->search(std::vector<float>{0}, k);
    EXPECT_EQ(ids_of(*hits), (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

TEST(ExactIndex, VectorsAreStoredUnnormalised) {
  auto index = make_index(2, Metric::kCosine);
  ASSERT_TRUE(index->add(1, std::vector<float>{3, 4}).has_value());
  // A row scaled to unit length would read back as 0.6 and 0.8.
  EXPECT_EQ(*index->get(1), (std::vector<float>{3, 4}));
}

// A writer that arrives while searches are running waits for them and then
// succeeds; searches never see a half-added batch.
TEST(ExactIndexConcurrency, WritersAndReadersInterleaveConsistently) {
  constexpr uint64_t kDim = 32, kRows = 4000, kBatch = 50;
  auto index = make_index(kDim);
  std::vector<uint64_t> ids(kRows);
  std::vector<float> values(kRows * kDim);
  for (uint64_t i = 0; i < kRows; ++i) ids[i] = i;
  // Preloaded values stay between 0 and 96, far from the query's 1000, while the batches added
  // later match it exactly.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97);
  ASSERT_TRUE(index->add_batch(ids, values).has_value());

  std::atomic<bool> writing{true};
  std::atomic<int> torn{0}, failed{0}, searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      const std::vector<float> query(kDim, 1000.0f);  // batch rows are nearest
      // The counter is shared by both readers, so at least four searches run in total even if the
      // writer finishes before either thread starts.
      while (writing.load() || searches.load() < 4) {
        auto hits = index->search(query, kBatch);
        searches.fetch_add(1);
        if (!hits) {
          failed.fetch_add(1);
          // hits holds an error here and must not be dereferenced by the checks below.
          continue;
        }
        // Either no batch row is visible yet or the whole latest batch is.
        uint64_t newest = 0;
        for (const SearchHit& hit : *hits) newest = std::max(newest, hit.id);
        if (newest >= kRows && hits->size() != kBatch) torn.fetch_add(1);
      }
    });
  }
  // Outcomes are only checked once the readers are joined: a failing
  // assertion must not return while they still run.
  std::vector<std::string> add_errors;
  std::vector<float> batch(kBatch * kDim, 1000.0f);
  for (uint64_t round = 0; round < 20; ++round) {
    std::vector<uint64_t> batch_ids(kBatch);
    // Rounds use consecutive blocks, 4000 to 4049 up to 4950 to 4999, so no batch can be refused
    // for a duplicate id.
    for (uint64_t i = 0; i < kBatch; ++i) batch_ids[i] = kRows + round * kBatch + i;
    if (auto added = index->add_batch(batch_ids, batch); !added) {
      add_errors.push_back(error_of(added));
    }
  }
  // Must come before the joins, because the readers loop for as long as this flag is set.
  writing.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(add_errors, std::vector<std::string>{});
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // 4000 preloaded rows and 20 batches of 50 make 5000.
  EXPECT_EQ(index->size(), kRows + 20 * kBatch);
}

}  // namespace
}  // namespace lumora
