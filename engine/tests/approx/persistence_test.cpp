#include "approx/persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "coding.h"
#include "file_window.h"
#include "graph_test_util.h"
#include "stream_input.h"
#include "support/byte_files.h"
#include "support/graph_bytes.h"
#include "support/graph_files.h"
#include "test_support.h"

// Every allocation through operator new in this test program passes here, so
// a test can see the largest single request a decode made.
namespace {
std::atomic<size_t> largest_allocation{0};
}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The non-throwing form (std::stable_sort's buffer) and the matching
// releases: memory from malloc must go back through free, or an address
// sanitizer reports every delete as a mismatch.
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace lumora {
namespace {

namespace fs = std::filesystem;
using test::GraphFile;
namespace graph_header = test::graph_header;
using test::LegacyFile;
using test::random_floats;
using test::topology_of;

using test::encode_graph;

std::unique_ptr<HnswIndex> loaded(std::span<const uint8_t> file) {
  auto graph = decode_graph_file(file);
  EXPECT_TRUE(graph) << graph.error().message();
  return graph ? HnswIndex::from_record(std::move(*graph)) : nullptr;
}

template <typename T>
T header_field(const std::vector<uint8_t>& file, size_t offset) {
  return decode_fixed<T>(file.data() + offset);
}

// A graph with several layers, tombstones and an upserted id.
std::unique_ptr<HnswIndex> sample_index(uint64_t count = 300, uint64_t capacity = 1000) {
  constexpr uint64_t dim = 8;
  auto index = std::move(*HnswIndex::create(dim, Metric::kCosine, capacity, 4, 20, 7));
  const auto data = random_floats(count * dim, 3);
  for (uint64_t i = 0; i < count; ++i) {
    EXPECT_TRUE(index->add(1000 + i, {data.data() + i * dim, dim}));
  }
  EXPECT_TRUE(index->remove(1003));
  EXPECT_TRUE(index->remove(1010));
  EXPECT_TRUE(index->upsert(1020, {data.data(), dim}));
  index->set_ef_search(77);
  return index;
}

std::string rng_words() {
  std::string text;
  for (int i = 0; i < 624; ++i) text += std::to_string(i * 2654435761u) + (i % 8 == 7 ? "\n" : " ");
  return text;
}

// The same file with an encoding-3 RNG section appended.
std::vector<uint8_t> with_rng_section(std::vector<uint8_t> file, const std::string& text) {
  encode_fixed(file.data() + graph_header::kRngEncoding, uint32_t{3});
  encode_fixed(file.data() + graph_header::kRngLength, uint64_t{text.size()});
  file.insert(file.end(), text.begin(), text.end());
  return file;
}

TEST(GraphRoundTripTest, LoadThenSaveReproducesTheFileWithItsRngSection) {
  const auto original = with_rng_section(encode_graph(*sample_index()), rng_words());
  const auto index = loaded(original);
  ASSERT_TRUE(index);
  EXPECT_EQ(encode_graph(*index), original);
  EXPECT_EQ(index->tombstones(), 3u);
  EXPECT_EQ(index->ef_search(), 77u);

  // Once the graph gains a slot the kept section no longer describes it.
  ASSERT_TRUE(index->add(5000, std::vector<float>(8, 0.5f)));
  const auto grown = encode_graph(*index);
  EXPECT_EQ(header_field<uint32_t>(grown, graph_header::kRngEncoding), 1u);
  EXPECT_EQ(header_field<uint64_t>(grown, graph_header::kRngLength), 0u);
}

TEST(GraphRoundTripTest, LoadedIndexContinuesExactlyLikeTheSavedOne) {
  // The loaded generator stands where the saved one stood, so the same
  // further inserts build the same topology in both.
  const auto original = sample_index();
  const auto copy = loaded(encode_graph(*original));
  ASSERT_TRUE(copy);
  EXPECT_EQ(topology_of(*copy), topology_of(*original));
  const auto more = random_floats(40 * 8, 11);
  for (uint64_t i = 0; i < 40; ++i) {
    ASSERT_TRUE(original->add(9000 + i, {more.data() + i * 8, 8}));
    ASSERT_TRUE(copy->add(9000 + i, {more.data() + i * 8, 8}));
  }
  EXPECT_EQ(topology_of(*copy), topology_of(*original));
  const auto query = random_floats(8, 5);
  const auto hits = *copy->search(query, 10, std::nullopt);
  const auto expected = *original->search(query, 10, std::nullopt);
  ASSERT_EQ(hits.size(), expected.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, expected[i].id);
    EXPECT_EQ(hits[i].distance, expected[i].distance);
  }
  const HnswParams& p = copy->params();
  EXPECT_EQ(p.metric, Metric::kCosine);
  EXPECT_EQ(p.m, 4u);
  EXPECT_EQ(p.ef_construction, 20u);
  EXPECT_EQ(p.seed, 7u);
  EXPECT_DOUBLE_EQ(p.mult, 1.0 / std::log(4.0));
}

TEST(GraphRoundTripTest, EmptyIndexIsTheHeaderAlone) {
  const auto empty = std::move(*HnswIndex::create(3, Metric::kDot, 5, 2, 1, 0));
  const auto file = encode_graph(*empty);
  ASSERT_EQ(file.size(), 96u);
  EXPECT_EQ(header_field<uint64_t>(file, graph_header::kEntryPoint), ~uint64_t{0});
  EXPECT_EQ(header_field<int32_t>(file, graph_header::kMaxLevel), -1);
  const auto index = loaded(file);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 0u);
  EXPECT_EQ(topology_of(*index), topology_of(*empty));
}

TEST(GraphRoundTripTest, MaxElementsCoversTheSlotCount) {
  const auto file = encode_graph(*sample_index(30, 10));
  EXPECT_EQ(header_field<uint64_t>(file, graph_header::kCount), 31u);  // 30 adds and one upsert
  EXPECT_EQ(header_field<uint64_t>(file, graph_header::kMaxElements), 31u);
  EXPECT_TRUE(loaded(file));
}

// Writes `bytes` to a scratch file, opens it, lets `change` alter the file
// by path, then decodes it through a window of `buffer` bytes sized as the
// file was when opened: load_graph's path for a regular file, with a buffer
// small enough that requests straddle its refills.
Result<GraphRecord> decode_through_window(const std::vector<uint8_t>& bytes, size_t buffer,
                                          const std::function<void(const char*)>& change = {}) {
  std::string path = (fs::path(::testing::TempDir()) / "lumora_window_XXXXXX").string();
  const int out = mkstemp(path.data());
  EXPECT_GE(out, 0);
  EXPECT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(out);
  Result<UniqueFd> fd = open_for_reading(path, "read");
  if (!fd) {  // fails the caller's checks; the descriptor is never used
    ADD_FAILURE() << fd.error().message();
    return fail(fd.error());
  }
  if (change) change(path.c_str());
  FileWindow window(*fd, bytes.size(), buffer);
  ByteReader reader(window);
  auto record = decode_graph_file(reader);
  fs::remove(path);
  return record;
}

class SaveLoadTest : public test::ScratchDirTest {
 protected:
  void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(test::write_all(path.string(), bytes));
  }
};

TEST_F(SaveLoadTest, SavesAndLoadsThroughTheFileSystem) {
  const auto index = sample_index();
  const auto path = dir_ / "graph.lmra";
  write_file(path, {1, 2, 3});  // replaced whole
  ASSERT_TRUE(save_graph(*index, path));
  auto copy = load_graph(path);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(topology_of(**copy), topology_of(*index));
  EXPECT_EQ(fs::file_size(path), encode_graph(*index).size());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SaveLoadTest, FileSystemFailures) {
  const auto index = sample_index(30);
  const auto saved = save_graph(*index, dir_ / "absent" / "graph.lmra");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::kFileNotFound);
  EXPECT_EQ(saved.error().message(), "create: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(dir_));

  const auto missing = load_graph(dir_ / "absent.lmra");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kFileNotFound);
  EXPECT_EQ(missing.error().message(), "read: No such file or directory (os error 2)");

  const auto directory = load_graph(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorKind::kIo);
  EXPECT_EQ(directory.error().message(), "read: Is a directory (os error 21)");
}

TEST_F(SaveLoadTest, ShortOrForeignFiles) {
  for (size_t size = 0; size < 8; ++size) {
    write_file(dir_ / "short", std::vector<uint8_t>(size, 'L'));
    const auto result = load_graph(dir_ / "short");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "corrupt file: file too small for header") << size;
  }
  // A FIFO without a writer opens at once instead of waiting, and is empty.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const auto fifo = load_graph(dir_ / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "corrupt file: file too small for header");

  write_file(dir_ / "foreign", {'H', 'N', 'S', 'X', 1, 0, 0, 0});
  const auto result = load_graph(dir_ / "foreign");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "corrupt file: invalid magic");
}

// Files are read header first: a failing header stops the read at once, and
// an input that is not a regular file is read no further than the largest
// valid file with that header, plus one byte. Each case fails (or loads)
// fast, as a finite file with the same leading bytes would, and asks for
// little memory.
TEST_F(SaveLoadTest, EndlessOrOversizedInputsAreReadHeaderFirst) {
  using test::PipeInput;
  std::vector<uint8_t> garbage(4 << 20, 'x');
  write_file(dir_ / "garbage", garbage);
  const PipeInput zero_pipe({}, /*endless=*/true);
  const PipeInput graph_pipe(GraphFile().bytes(), /*endless=*/true);
  const PipeInput legacy_pipe(LegacyFile().bytes(), /*endless=*/true);
  const PipeInput closed_pipe(GraphFile().bytes(), /*endless=*/false);
  const test::SlowPipe slow_writer(GraphFile().bytes());
  const struct {
    const char* name;
    std::string path;
    const char* outcome;
  } cases[] = {
      {"/dev/zero", "/dev/zero", "corrupt file: invalid magic"},
      {"endless zeros", zero_pipe.path(), "corrupt file: invalid magic"},
      {"4 MiB of garbage", (dir_ / "garbage").string(), "corrupt file: invalid magic"},
      {"graph, then endless zeros", graph_pipe.path(),
       "corrupt file: trailing bytes in LMRA graph"},
      // A legacy record ignores what follows it.
      {"legacy record, then endless zeros", legacy_pipe.path(), "ok"},
      {"graph through a closed pipe", closed_pipe.path(), "ok"},
      // Reads wait for a writer still at work.
      {"graph from a writer still at work", slow_writer.path(), "ok"},
  };
  for (const auto& c : cases) {
    largest_allocation = 0;
    const auto result = load_graph(c.path);
    EXPECT_EQ(result ? "ok" : result.error().message(), c.outcome) << c.name;
    EXPECT_LE(largest_allocation.load(), size_t{1} << 16) << c.name;
  }
}

// Whatever the window's size, a file decodes as its bytes in one span do.
TEST(WindowedDecodeTest, AnyWindowDecodesLikeTheWholeFile) {
  const auto graph_file = with_rng_section(encode_graph(*sample_index()), rng_words());
  const auto legacy_file = LegacyFile().bytes();
  for (const auto* file : {&graph_file, &legacy_file}) {
    const auto reference = topology_of(*loaded(*file));
    for (const size_t buffer : {size_t{1}, size_t{7}, size_t{4096}, FileWindow::kBuffer}) {
      auto record = decode_through_window(*file, buffer);
      ASSERT_TRUE(record) << record.error().message();
      const auto index = HnswIndex::from_record(std::move(*record));
      EXPECT_EQ(topology_of(*index), reference) << buffer;
      if (file == &graph_file) {
        EXPECT_EQ(encode_graph(*index), graph_file) << buffer;
      }
    }
  }
}

std::string outcome_of(const Result<GraphRecord>& result) {
  return result ? "ok" : result.error().message();
}

// A file another process changes after it was opened: one that grows loads
// as it was, and one cut short fails as cleanly as a short file. A cut seen
// before decoding starts (here: a window larger than the file) fails exactly
// as the cut file itself does; one seen midway (a small window) fails as
// the decoder words a truncation: as truncated, or, when the end comes to
// light as a list starts, as a degree the rest of the file cannot hold.
TEST(WindowedDecodeTest, FilesChangedAfterOpeningFailCleanlyOrLoadAsOpened) {
  const auto graph_file = with_rng_section(encode_graph(*sample_index()), rng_words());
  const auto legacy_file = LegacyFile().bytes();
  const auto graph_size = static_cast<int64_t>(graph_file.size());
  const auto plain_graph = encode_graph(*sample_index());  // no RNG section: the body is read first
  const std::vector<std::string> cut_body = {"corrupt file: truncated LMRA graph",
                                             "corrupt file: invalid graph degree"};
  const struct {
    const char* name;
    const std::vector<uint8_t>* file;
    int64_t change;                        // bytes added (positive) or cut off
    std::vector<std::string> seen_midway;  // how a small window's read may end
  } cases[] = {
      {"graph emptied", &graph_file, -graph_size, {"corrupt file: file too small for header"}},
      {"graph cut in its header", &graph_file, 50 - graph_size,
       {"corrupt file: truncated LMRA graph"}},
      {"graph cut in its body", &graph_file, -graph_size / 2,
       {"corrupt file: truncated LMRA graph"}},
      {"graph without RNG section cut in its body", &plain_graph, -1000, cut_body},
      {"graph without RNG section cut further back", &plain_graph, -3000, cut_body},
      {"graph cut in its RNG section", &graph_file, -1, {"corrupt file: truncated LMRA graph"}},
      {"graph grown", &graph_file, 100, {"ok"}},
      {"legacy record cut", &legacy_file, -20, {"corrupt file: deserialize: UnexpectedEnd"}},
      {"legacy record grown", &legacy_file, 100, {"ok"}},
  };
  for (const auto& c : cases) {
    const auto change = [&](const char* path) {
      if (c.change < 0) {
        ASSERT_EQ(truncate(path, static_cast<off_t>(c.file->size()) + c.change), 0);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(c.change, 'x');
      }
    };
    const auto kept = std::span(*c.file).first(c.file->size() + std::min<int64_t>(c.change, 0));
    EXPECT_EQ(outcome_of(decode_through_window(*c.file, FileWindow::kBuffer, change)),
              outcome_of(decode_graph_file(kept)))
        << c.name;
    const auto midway = outcome_of(decode_through_window(*c.file, 64, change));
    const auto expected = [&](const std::string& start) { return midway.starts_with(start); };
    EXPECT_TRUE(std::ranges::any_of(c.seen_midway, expected)) << c.name << ": " << midway;
  }
}

// ---------------------------------------------------------------------------
// Validation: one crafted record per reachable rule, in both formats.

struct RuleCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  std::string message;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class ValidationRuleTest : public ::testing::TestWithParam<RuleCase> {};

// A legacy id map that breaks its rules at several entries is checked in
// file order, never in the order of the map's table (whose hash seed every
// map draws afresh), so each load of one file names the same entry.
TEST(LegacyIdMapTest, SeveralBadEntriesNameTheFirstInFileOrder) {
  LegacyFile file;
  file.id_map[1] = {11, 2};
  file.id_map[2] = {12, 1};
  const std::vector<uint8_t> bytes = file.bytes();
  for (int load = 0; load < 16; ++load) {
    const auto result = decode_graph_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "corrupt file: corrupted file: id_map[11] is 2, whose ext_id is 12");
  }
}

TEST_P(ValidationRuleTest, FailsWithItsMessage) {
  const auto result = decode_graph_file(GetParam().file());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kCorruptFile);
  EXPECT_EQ(result.error().message(), "corrupt file: " + GetParam().message);
}

// from_bytes decodes through graph_from_bytes: the same message.
TEST_P(ValidationRuleTest, FailsAlikeFromBytes) {
  const auto result = graph_from_bytes(GetParam().file());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "corrupt file: " + GetParam().message);
}

TEST_P(ValidationRuleTest, FailsAlikeReadThroughASmallWindow) {
  const auto result = decode_through_window(GetParam().file(), 13);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "corrupt file: " + GetParam().message);
}

std::function<std::vector<uint8_t>()> graph(std::function<void(GraphFile&)> change) {
  return [change] {
    GraphFile file;
    change(file);
    return file.bytes();
  };
}

std::function<std::vector<uint8_t>()> legacy(std::function<void(LegacyFile&)> change) {
  return [change] {
    LegacyFile file;
    change(file);
    return file.bytes();
  };
}

// Valid, but one long layer-0 list would widen the index's rows for every
// slot: 4000 rows of 8000 entries (128 MB) from a 140 KiB file.
void one_long_list(GraphFile& f) {
  f.dim = 1;
  f.m = 4000;
  f.max_elements = 4000;
  f.entry_point = 0;
  f.max_level = 0;
  f.slots.clear();
  for (uint64_t i = 0; i < 4000; ++i) f.slots.push_back({i, 0, 0, {1.0f}, {{}}});
  for (uint64_t i = 1; i < 4000; ++i) f.slots[0].layers[0].push_back(i);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidationRuleTest,
    ::testing::Values(
        RuleCase{"Metric", graph([](auto& f) { f.metric = 3; }), "invalid metric in file"},
        RuleCase{"DimZero", legacy([](auto& f) { f.dim = 0; }), "invalid dim: 0"},
        RuleCase{"DimBytesOverflow", legacy([](auto& f) { f.dim = uint64_t{1} << 62; }),
                 "corrupted file: dim 4611686018427387904 overflows when sized in bytes"},
        RuleCase{"MaxElementsZero", legacy([](auto& f) { f.max_elements = 0; }),
                 "invalid max_elements: 0"},
        RuleCase{"MaxElementsLimit", legacy([](auto& f) { f.max_elements = 100'000'001; }),
                 "corrupted file: max_elements 100000001 exceeds the 100000000 limit"},
        RuleCase{"MBelowTwo", legacy([](auto& f) { f.m = 1; }), "corrupted file: m 1 is below 2"},
        RuleCase{"EfConstructionZero", legacy([](auto& f) { f.ef_construction = 0; }),
                 "corrupted file: ef_construction is 0"},
        RuleCase{"MDoubledOverflows", legacy([](auto& f) { f.m = uint64_t{1} << 63; }),
                 "corrupted file: m 9223372036854775808 overflows when doubled"},
        RuleCase{"LimitsDisagreeWithM", legacy([](auto& f) { f.m_max0 = 5; }),
                 "corrupted file: m_max 2 / m_max0 5 disagree with m 2"},
        RuleCase{"CountAboveCapacityVersion1",
                 legacy([](auto& f) {
                   f.version = 1;
                   f.count = 11;
                 }),
                 "corrupted file: count 11 exceeds max_elements 10"},
        RuleCase{"CountAboveCap", legacy([](auto& f) { f.count = 100'000'001; }),
                 "corrupted file: count 100000001 exceeds the 100000000 element cap"},
        RuleCase{"MaxLevelBound", graph([](auto& f) { f.max_level = 33; }),
                 "corrupted file: max_level 33 exceeds bound 32"},
        RuleCase{"EntryPointBeyondCount", graph([](auto& f) { f.entry_point = 3; }),
                 "corrupted file: entry point 3 >= count 3"},
        RuleCase{"EntryPointWithoutLayers", graph([](auto& f) { f.max_level = -1; }),
                 "corrupted file: entry point set but max_level < 0"},
        RuleCase{"SlotsWithoutEntryPoint", graph([](auto& f) { f.entry_point = ~uint64_t{0}; }),
                 "corrupted file: count > 0 with no entry point"},
        RuleCase{"IdMapLargerThanCount", legacy([](auto& f) { f.id_map.push_back({13, 0}); }),
                 "corrupted file: id_map size 4 exceeds count 3"},
        RuleCase{"ExtIdsLength", legacy([](auto& f) { f.ext_ids.push_back(13); }),
                 "corrupted file: ext_ids/levels length != expected"},
        RuleCase{"LevelsLength", legacy([](auto& f) { f.levels.pop_back(); }),
                 "corrupted file: ext_ids/levels length != expected"},
        RuleCase{"IdMapSlotBeyondCount", legacy([](auto& f) { f.id_map[2] = {12, 5}; }),
                 "corrupted file: id_map[12] is 5, beyond count 3"},
        RuleCase{"IdMapSlotOfAnotherId", legacy([](auto& f) { f.id_map[2] = {12, 0}; }),
                 "corrupted file: id_map[12] is 0, whose ext_id is 10"},
        RuleCase{"NeighborsLength", legacy([](auto& f) { f.neighbors.push_back({{}}); }),
                 "corrupted file: neighbors length 4 != expected 3"},
        RuleCase{"MaxLevelAboveLevels", graph([](auto& f) { f.max_level = 0; }),
                 "entry point/max_level disagrees with node levels"},
        RuleCase{"EntryPointBelowTop", graph([](auto& f) { f.entry_point = 0; }),
                 "entry point/max_level disagrees with node levels"},
        RuleCase{"ExtraLayerList", legacy([](auto& f) { f.neighbors[0].push_back({}); }),
                 "neighbor layers disagree with node level"},
        RuleCase{"NegativeLevel",
                 legacy([](auto& f) {
                   f.levels[0] = -1;
                   f.neighbors[0].clear();
                 }),
                 "neighbor layers disagree with node level"},
        RuleCase{"DegreeAboveLimit", legacy([](auto& f) { f.neighbors[1][1] = {0, 2, 0}; }),
                 "neighbor degree exceeds layer limit"},
        RuleCase{"SelfNeighbor", graph([](auto& f) { f.slots[0].layers[0] = {0, 1}; }),
                 "invalid or duplicate neighbor in layer"},
        RuleCase{"DuplicateNeighbor", graph([](auto& f) { f.slots[0].layers[0] = {1, 2, 1}; }),
                 "invalid or duplicate neighbor in layer"},
        RuleCase{"NeighborBeyondCount", graph([](auto& f) { f.slots[2].layers[0] = {0, 3}; }),
                 "invalid or duplicate neighbor in layer"},
        RuleCase{"NeighborBelowLayer", graph([](auto& f) { f.slots[1].layers[1] = {2}; }),
                 "invalid or duplicate neighbor in layer"},
        RuleCase{"CapacityTimesDimOverflows",
                 legacy([](auto& f) {
                   f.make_empty();  // no slots: later parameter rules fail first
                   f.dim = uint64_t{1} << 61;
                 }),
                 "corrupted file: max_elements 10 * dim 2305843009213693952 overflows"},
        RuleCase{"VectorsLength", legacy([](auto& f) { f.vectors.push_back(0.0f); }),
                 "corrupted file: vectors length != expected * dim"},
        RuleCase{"NaN",
                 graph([](auto& f) { f.slots[2].vector[1] = std::numeric_limits<float>::quiet_NaN(); }),
                 "corrupted file: vector values must be finite"},
        RuleCase{"Infinity",
                 legacy([](auto& f) { f.vectors[0] = -std::numeric_limits<float>::infinity(); }),
                 "corrupted file: vector values must be finite"},
        // The decoder tests the values as it copies them, but a non-finite
        // value is still reported at its own place among the rules.
        RuleCase{"NaNBehindADecodeFault",
                 graph([](auto& f) {
                   f.slots[0].vector[0] = std::numeric_limits<float>::quiet_NaN();
                   f.slots[2].id = 10;
                 }),
                 "duplicate live graph ID"},
        RuleCase{"NaNBehindAnEarlierRule",
                 graph([](auto& f) {
                   f.slots[0].vector[0] = std::numeric_limits<float>::quiet_NaN();
                   f.slots[2].layers[0] = {0, 0};
                 }),
                 "invalid or duplicate neighbor in layer"},
        RuleCase{"LinkTableFarLargerThanFile", graph(one_long_list),
                 "graph allocation failed"},
        RuleCase{"NaNAheadOfTheLinkTableBudget",
                 graph([](auto& f) {
                   one_long_list(f);
                   f.slots[3999].vector[0] = std::numeric_limits<float>::infinity();
                 }),
                 "corrupted file: vector values must be finite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeGraphFileTest, ValidFilesOfBothFormatsDecodeAlike) {
  auto current = decode_graph_file(GraphFile().bytes());
  auto old = decode_graph_file(LegacyFile().bytes());
  ASSERT_TRUE(current) << current.error().message();
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(topology_of(*HnswIndex::from_record(std::move(*current))),
            topology_of(*HnswIndex::from_record(std::move(*old))));
}

// What decoding a file of `size` bytes may ask for at once: every reservation
// is bounded by what the file can fill (the id table by its load factor),
// and the legacy decoder sets aside at most 1 MiB before elements arrive.
size_t allocation_bound(size_t size) { return 4 * size + (size_t{1} << 20) + 4096; }

TEST(DecodeGraphFileTest, ForgedCountsReserveNothingTheFileCannotFill) {
  const uint64_t huge = uint64_t{1} << 61;
  std::vector<std::vector<uint8_t>> files;
  // Header claims: the most slots, and a degree far beyond the body.
  files.push_back([] {
    GraphFile f;
    f.count = 100'000'000;
    f.max_elements = 100'000'000;
    return f.bytes();
  }());
  files.push_back([] {
    GraphFile f;
    f.m = uint64_t{1} << 40;
    f.last_degree = uint64_t{1} << 38;  // within 2 * m, beyond the 16 bytes left
    return f.bytes();
  }());
  // Legacy sequence counts: vectors, neighbours and the id map.
  for (auto count : {&LegacyFile::vectors_count, &LegacyFile::neighbors_count,
                     &LegacyFile::id_map_count}) {
    LegacyFile f;
    f.*count = huge;
    files.push_back(f.bytes());
  }

  for (const auto& bytes : files) {
    largest_allocation = 0;
    EXPECT_FALSE(decode_graph_file(bytes));
    EXPECT_LE(largest_allocation.load(), allocation_bound(bytes.size()));
  }
}

// Whatever the bytes, decoding ends in a value or a CorruptFile error, and
// whatever decodes builds an index that can be searched and saved.
TEST(DecodeGraphFileTest, MutatedFilesNeverCrash) {
  const auto base = encode_graph(*sample_index(60));
  const auto legacy_base = LegacyFile().bytes();
  std::mt19937_64 random(1234);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bytes = round % 3 == 0 ? legacy_base : base;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(random()); break;
        case 2: bytes.resize(at + 1); break;
        default: bytes[at] = 0xFF; break;
      }
    }
    largest_allocation = 0;
    auto graph = decode_graph_file(bytes);
    ASSERT_LE(largest_allocation.load(), allocation_bound(bytes.size())) << round;
    if (!graph) {
      ASSERT_EQ(graph.error().kind(), ErrorKind::kCorruptFile);
      continue;
    }
    ++accepted;
    const uint64_t dim = graph->dim;
    const auto index = HnswIndex::from_record(std::move(*graph));
    if (dim <= 64) {
      ASSERT_TRUE(index->search(std::vector<float>(dim, 0.25f), 5, std::nullopt));
    }
    encode_graph(*index);
  }
  EXPECT_GT(accepted, 0);  // some edits only touch vector values or ids
}

}  // namespace
}  // namespace lumora
