#include "disk/store_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cosine_cases.h"
#include "stream_input.h"
#include "disk/store_builder.h"
#include "flat/exact_index.h"
#include "store_test_support.h"

namespace lumora {
namespace {

using namespace test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kTwo61 = uint64_t{1} << 61;
constexpr uint64_t kTwo62 = uint64_t{1} << 62;

// A two-row L2 store of dimension 2, by default with ids 10 and 20.
std::string two_rows(std::vector<float> values = {1, 2, 3, 4},
                     std::vector<uint64_t> ids = {10, 20}) {
  return store_bytes(2, 2, 0, ids, values);
}

std::string resized(std::string bytes, size_t length) {
  bytes.resize(length, '\0');
  return bytes;
}

// One crafted file and the outcome of opening it: "ok" or the message of the
// first reader check it fails. Several rows break two checks at once to pin
// down which one runs first.
struct CraftedFile {
  const char* name;
  std::string bytes;
  const char* outcome;
};

void PrintTo(const CraftedFile& c, std::ostream* out) {
  *out << c.name << " (" << c.bytes.size() << " bytes)";
}

class OpenCraftedFile : public ScratchDirTest, public ::testing::WithParamInterface<CraftedFile> {};

TEST_P(OpenCraftedFile, FirstFailingCheckDecides) {
  write_all(path("crafted.store"), GetParam().bytes);
  Result<StoreReader> reader = StoreReader::open(path("crafted.store"));
  if (reader.has_value()) {
    EXPECT_EQ("ok", std::string(GetParam().outcome));
  } else {
    EXPECT_EQ(reader.error().kind(), ErrorKind::kCorruptFile);
    EXPECT_EQ(reader.error().message(), "corrupt file: " + std::string(GetParam().outcome));
  }
}

// A store's bytes held in memory go through the same checks as its file, in
// place when they start on an 8-byte boundary and through a copy when they
// do not; only the ids' uniqueness is left to the index built from them.
TEST_P(OpenCraftedFile, BytesInMemoryAreCheckedAsTheFileIs) {
  write_all(path("crafted.store"), GetParam().bytes);
  const std::string file_outcome = error_of(read_store_file(path("crafted.store")));
  std::vector<uint64_t> words(GetParam().bytes.size() / 8 + 2);
  for (const size_t offset : {size_t{0}, size_t{1}}) {
    auto* start = reinterpret_cast<std::byte*>(words.data()) + offset;
    std::memcpy(start, GetParam().bytes.data(), GetParam().bytes.size());
    Result<StoreFile> bytes = read_store_bytes({start, GetParam().bytes.size()});
    EXPECT_EQ(error_of(bytes), file_outcome) << "offset " << offset;
  }
}

// The flat index loads a store through the same checks, with the same
// messages, and keeps the rows in file order; a store of dimension 0 opens
// but makes no flat index, which needs a dimension.
TEST_P(OpenCraftedFile, FlatIndexLoadAgrees) {
  write_all(path("crafted.store"), GetParam().bytes);
  Result<StoreReader> reader = StoreReader::open(path("crafted.store"));
  Result<std::unique_ptr<ExactIndex>> flat = ExactIndex::load(path("crafted.store"));
  if (reader && reader->dimension() == 0) {
    EXPECT_EQ(error_of(flat), error_of(ExactIndex::create(0, Metric::kL2)));
    return;
  }
  EXPECT_EQ(error_of(flat), error_of(reader));
  if (flat) {
    EXPECT_EQ((*flat)->ids(), reader->ids());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, OpenCraftedFile,
    ::testing::Values(
        CraftedFile{"empty", "", "file too small"},
        CraftedFile{"header_one_byte_short", resized(store_bytes(1, 0, 0), 31), "file too small"},
        CraftedFile{"bad_magic", "LMRB" + store_bytes(1, 0, 0).substr(4), "invalid magic"},
        CraftedFile{"version_0", store_bytes(1, 0, 0, {}, {}, 0), "unsupported version: 0"},
        CraftedFile{"graph_version_2_before_metric",
                    store_bytes(1, 0, 9, {}, {}, 2, 1) + "graph body", "unsupported version: 2"},
        CraftedFile{"metric_3", store_bytes(1, 0, 3), "invalid metric in file"},
        CraftedFile{"metric_before_reserved", store_bytes(1, 0, 3, {}, {}, 1, 1),
                    "invalid metric in file"},
        CraftedFile{"reserved_high_byte", store_bytes(1, 0, 0, {}, {}, 1, 0x01000000),
                    "reserved header bytes are not zero"},
        CraftedFile{"zero_dimension_with_a_row", store_bytes(0, 1, 0, {5}),
                    "zero dimension with vectors"},
        CraftedFile{"zero_dimension_before_length", store_bytes(0, 1, 0),
                    "zero dimension with vectors"},
        CraftedFile{"dimension_2_62_without_rows", store_bytes(kTwo62, 0, 0),
                    "dimension overflows a byte count"},
        CraftedFile{"count_2_61", store_bytes(1, kTwo61, 0), "size overflow"},
        CraftedFile{"floats_overflow_64_bits", store_bytes(uint64_t{1} << 32, uint64_t{1} << 32, 0),
                    "size overflow"},
        CraftedFile{"floats_reach_2_62", store_bytes(uint64_t{1} << 31, uint64_t{1} << 31, 0),
                    "size overflow"},
        CraftedFile{"total_length_overflows", store_bytes(1, kTwo61 - 1, 0), "size overflow"},
        CraftedFile{"one_byte_short", two_rows().substr(0, 63), "file truncated"},
        CraftedFile{"ids_only", two_rows().substr(0, 48), "file truncated"},
        CraftedFile{"one_byte_long", two_rows() + '\0', "file longer than its header declares"},
        CraftedFile{"nan", two_rows({1, 2, 3, kNaN}),
                    "corrupted file: vector values must be finite"},
        CraftedFile{"positive_infinity", two_rows({kInf, 2, 3, 4}),
                    "corrupted file: vector values must be finite"},
        CraftedFile{"negative_infinity", two_rows({1, -kInf, 3, 4}),
                    "corrupted file: vector values must be finite"},
        CraftedFile{"values_before_ids", two_rows({1, 2, kNaN, 4}, {7, 7}),
                    "corrupted file: vector values must be finite"},
        CraftedFile{"duplicate_id", two_rows({1, 2, 3, 4}, {7, 7}), "duplicate vector id"},
        CraftedFile{"negative_zero_and_subnormals",
                    two_rows({-0.0f, std::numeric_limits<float>::denorm_min(),
                              -std::numeric_limits<float>::denorm_min(), 1e-40f}),
                    "ok"},
        CraftedFile{"zero_dimension_no_rows", store_bytes(0, 0, 2), "ok"},
        CraftedFile{"header_only", store_bytes(5, 0, 1), "ok"}),
    [](const auto& info) { return info.param.name; });

class StoreReaderTest : public ScratchDirTest {
 protected:
  StoreReader open_bytes(const std::string& bytes) {
    write_all(path("store"), bytes);
    auto reader = StoreReader::open(path("store"));
    EXPECT_TRUE(reader.has_value()) << error_of(reader);
    return std::move(*reader);
  }
};

TEST_F(StoreReaderTest, PathsThatAreNotStores) {
  auto missing = StoreReader::open(path("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kFileNotFound);
  EXPECT_EQ(missing.error().message(), "open: No such file or directory (os error 2)");

  // Opening a directory for reading succeeds; the reader refuses it there.
  auto directory = StoreReader::open(dir_.string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(directory.error().message(), "open: Is a directory (os error 21)");

  // A FIFO without a writer opens at once (no wait) and has no bytes.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(StoreReader::open(path("fifo"))), "corrupt file: file too small");
}

// Streams (FIFOs, devices) cannot be mapped: the reader takes the header
// first, then exactly the bytes it declares, plus one that shows a stream
// running on. An endless stream therefore fails fast.
TEST_F(StoreReaderTest, StreamsAreReadNoFurtherThanTheHeaderDeclares) {
  using test::PipeInput;
  using test::SlowPipe;
  const auto bytes_of = [](const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  const PipeInput whole(bytes_of(two_rows()), /*endless=*/false);
  const PipeInput endless(bytes_of(two_rows()), /*endless=*/true);
  const PipeInput short_one(bytes_of(resized(two_rows(), 40)), /*endless=*/false);
  const PipeInput zeros({}, /*endless=*/true);
  // A header that declares more than the address space (2^36 dimensions,
  // 1024 rows), followed by nothing: truncated, as the same bytes in a
  // regular file are, and nothing reserved for what it merely claims.
  const PipeInput claims_too_much(bytes_of(store_bytes(uint64_t{1} << 36, 1024, 0, {}, {})),
                                  /*endless=*/false);
  const SlowPipe slow_writer(bytes_of(two_rows()));
  const struct {
    const char* name;
    std::string path;
    const char* outcome;
  } cases[] = {
      {"a whole store", whole.path(), "ok"},
      {"a store, then endless zeros", endless.path(),
       "corrupt file: file longer than its header declares"},
      {"a cut store", short_one.path(), "corrupt file: file truncated"},
      {"/dev/zero", "/dev/zero", "corrupt file: invalid magic"},
      {"endless zeros", zeros.path(), "corrupt file: invalid magic"},
      {"a header claiming 256 TiB", claims_too_much.path(), "corrupt file: file truncated"},
      {"a store from a writer still at work", slow_writer.path(), "ok"},
  };
  for (const auto& c : cases) {
    auto reader = StoreReader::open(c.path);
    EXPECT_EQ(error_of(reader), c.outcome) << c.name;
    if (reader) {
      EXPECT_EQ(*reader->get(20), (std::vector<float>{3, 4})) << c.name;
    }
  }
}

TEST_F(StoreReaderTest, HeaderFieldsGetAndContains) {
  StoreReader reader = open_bytes(store_bytes(3, 2, 2, {42, 7}, {1, -0.0f, 3, 4, 5, 6}));
  EXPECT_EQ(reader.size(), 2u);
  EXPECT_EQ(reader.dimension(), 3u);
  EXPECT_EQ(reader.metric(), Metric::kDot);
  std::vector<float> got = *reader.get(42);
  EXPECT_EQ(got, (std::vector<float>{1, -0.0f, 3}));
  EXPECT_TRUE(std::signbit(got[1]));
  EXPECT_EQ(*reader.get(7), (std::vector<float>{4, 5, 6}));
  EXPECT_TRUE(reader.contains(7));
  EXPECT_FALSE(reader.contains(8));
  EXPECT_EQ(error_of(reader.get(8)), "vector not found: 8");
}

TEST_F(StoreReaderTest, IdsInFileOrderAndGetBatch) {
  StoreReader reader = open_bytes(store_bytes(2, 3, 0, {42, 7, 9}, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reader.ids(), (std::vector<uint64_t>{42, 7, 9}));
  std::vector<float> out(4);
  ASSERT_TRUE(reader.get_batch(std::vector<uint64_t>{9, 42}, out).has_value());
  EXPECT_EQ(out, (std::vector<float>{5, 6, 1, 2}));
  std::vector<float> untouched(4, -1.0f);
  EXPECT_EQ(error_of(reader.get_batch(std::vector<uint64_t>{8, 9}, untouched)),
            "vector not found: 8");
  EXPECT_EQ(untouched, std::vector<float>(4, -1.0f));
}

TEST_F(StoreReaderTest, SearchChecksInOrder) {
  StoreReader reader = open_bytes(two_rows());
  const std::vector<float> short_nan{kNaN};
  const std::vector<float> nan{kNaN, 1};
  const std::vector<float> fine{1, 1};
  EXPECT_EQ(error_of(reader.search(short_nan, 0)), "dimension mismatch: expected 2, got 1");
  EXPECT_EQ(error_of(reader.search(nan, 0)), "query must contain only finite values");
  EXPECT_EQ(error_of(reader.search(fine, 0)), "k must be > 0");
}

TEST_F(StoreReaderTest, EmptyStoresAnswerWithNothing) {
  StoreReader header_only = open_bytes(store_bytes(2, 0, 0));
  EXPECT_TRUE(header_only.search(std::vector<float>{1, 2}, 5)->empty());

  StoreReader dimensionless = open_bytes(store_bytes(0, 0, 0));
  EXPECT_TRUE(dimensionless.search(std::vector<float>{}, 1)->empty());
  EXPECT_EQ(error_of(dimensionless.search(std::vector<float>{1}, 1)),
            "dimension mismatch: expected 0, got 1");
}

TEST_F(StoreReaderTest, TiesRankBySmallerIdWhateverTheRowOrder) {
  // Rows 9, 4 and 6 are equally far from the query; 6 is nearer still.
  StoreReader reader = open_bytes(store_bytes(1, 4, 0, {9, 4, 1, 6}, {2, -2, 5, 0.5f}));
  const std::vector<float> query{0};
  auto all = reader.search(query, 100);
  EXPECT_EQ(ids_of(*all), (std::vector<uint64_t>{6, 4, 9, 1}));
  EXPECT_EQ((*all)[1].distance, 4.0f);
  EXPECT_EQ(ids_of(*reader.search(query, 2)), (std::vector<uint64_t>{6, 4}));
  EXPECT_EQ(ids_of(*reader.search(query, std::numeric_limits<uint64_t>::max())),
            ids_of(*all));
}

TEST_F(StoreReaderTest, DotOverflowRanksBehindOrdinaryDistances) {
  // Against the query (1e30, 1e30): row 1 overflows to an inner product of
  // +inf (distance -inf), row 2 to -inf (distance +inf), row 3 stays finite.
  StoreReader reader =
      open_bytes(store_bytes(2, 3, 2, {1, 2, 3}, {1e30f, 1e30f, -1e30f, -1e30f, 1, 1}));
  auto hits = *reader.search(std::vector<float>{1e30f, 1e30f}, 3);
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(hits[1].distance, kInf);
  EXPECT_EQ(hits[2].distance, -kInf);
}

// The reader and the in-memory exact index rank the same data identically,
// under every metric, including how many hits a small k keeps.
TEST_F(StoreReaderTest, AgreesWithTheExactIndex) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  constexpr uint64_t kRows = 300, kDim = 19;
  for (Metric metric : {Metric::kL2, Metric::kCosine, Metric::kDot}) {
    StoreBuilder builder = *StoreBuilder::create(kDim, metric);
    auto exact = std::move(*ExactIndex::create(kDim, metric));
    for (uint64_t row = 0; row < kRows; ++row) {
      std::vector<float> vector(kDim);
      for (float& value : vector) value = normal(random);
      const uint64_t id = (row * 7919) % 1000;  // unsorted ids
      ASSERT_TRUE(builder.add(id, vector).has_value());
      ASSERT_TRUE(exact->add(id, vector).has_value());
    }
    ASSERT_TRUE(builder.save(path("agree.store")).has_value());
    StoreReader reader = *StoreReader::open(path("agree.store"));
    for (int query_number = 0; query_number < 10; ++query_number) {
      std::vector<float> query(kDim);
      for (float& value : query) value = normal(random);
      for (uint64_t k : {1, 10, 1000}) {
        auto ours = *reader.search(query, k);
        auto theirs = *exact->search(query, k);
        ASSERT_EQ(ids_of(ours), ids_of(theirs));
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].distance, theirs[i].distance);
      }
    }
  }
}

// A COSINE store takes each row's norm while open validates it; every
// distance must stay the uncached kernel's, in search and search_batch.
TEST_F(StoreReaderTest, CachedCosineNormsGiveTheUncachedKernelsBits) {
  for (const size_t dim : test::kCosineDims) {
    SCOPED_TRACE(dim);
    const std::vector<std::vector<float>> vectors = test::cosine_vectors(dim, 23);
    StoreBuilder builder = *StoreBuilder::create(dim, Metric::kCosine);
    for (size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_TRUE(builder.add(1000 - i, vectors[i]).has_value());
    }
    ASSERT_TRUE(builder.save(path("cosine.store")).has_value());
    const StoreReader reader = *StoreReader::open(path("cosine.store"));
    const auto row_of = [&](uint64_t id) { return *reader.get(id); };
    std::vector<std::span<const float>> queries(vectors.begin(), vectors.end());
    const BatchHits table = *reader.search_batch(queries, vectors.size(), 2);
    for (size_t q = 0; q < vectors.size(); ++q) {
      SCOPED_TRACE(q);
      test::expect_uncached_kernel_bits(*reader.search(vectors[q], vectors.size()), vectors[q],
                                        row_of);
      test::expect_uncached_kernel_bits(test::table_row(table, q), vectors[q], row_of);
    }
  }
}

TEST_F(StoreReaderTest, OpenReaderKeepsTheReplacedFile) {
  StoreBuilder old_builder = *StoreBuilder::create(2, Metric::kL2);
  ASSERT_TRUE(old_builder.add(1, std::vector<float>{1, 1}).has_value());
  ASSERT_TRUE(old_builder.save(path("live.store")).has_value());
  StoreReader old_reader = *StoreReader::open(path("live.store"));

  StoreBuilder new_builder = *StoreBuilder::create(2, Metric::kL2);
  ASSERT_TRUE(new_builder.add(2, std::vector<float>{5, 5}).has_value());
  ASSERT_TRUE(new_builder.add(3, std::vector<float>{6, 6}).has_value());
  ASSERT_TRUE(new_builder.save(path("live.store")).has_value());

  EXPECT_EQ(old_reader.size(), 1u);
  EXPECT_EQ(*old_reader.get(1), (std::vector<float>{1, 1}));
  EXPECT_EQ(ids_of(*old_reader.search(std::vector<float>{5, 5}, 5)), std::vector<uint64_t>{1});

  StoreReader new_reader = *StoreReader::open(path("live.store"));
  EXPECT_EQ(ids_of(*new_reader.search(std::vector<float>{5, 5}, 5)),
            (std::vector<uint64_t>{2, 3}));
  EXPECT_FALSE(new_reader.contains(1));
}

}  // namespace
}  // namespace lumora
