/*
 * Checks what read_graph refuses, accepts and decodes. The tests start from GraphFile, a small
 * valid graph whose fields they change before encoding it with bytes(), apart from a few that use
 * raw or shortened bytes. One table pairs a damaged file with the exact message of the check that
 * must stop it, and a second holds files that lie just inside the limits, so that many bounds are
 * pinned from both sides. The last two tests compare a decoded record field by field and read a
 * graph with no slots.
 */
#include "approx/graph_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/graph_files.h"

namespace lumora {
namespace {

using test::GraphFile;

// The spaces go between the words and not after the last, so words(624) is 624 digits and 623
// spaces, 1247 characters, and a case can append its own separator or bad byte directly.
std::string words(int count, const std::string& word = "0") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> raw(const std::string& text) { return {text.begin(), text.end()}; }

// The file is a function, so its bytes are built when the case runs and not while the table is
// being registered. The name becomes the test's suffix, so it has to be unique within its table.
struct ReaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  std::string message;
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class ReaderCheckTest : public ::testing::TestWithParam<ReaderCase> {};

// The kind is the same for the whole table, so only the message tells which check refused the
// file. Comparing the full text catches a file that is refused too early, by some other check.
TEST_P(ReaderCheckTest, FailsWithItsMessage) {
  const auto bytes = GetParam().file();
  const auto result = read_graph(bytes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kCorruptFile);
  EXPECT_EQ(result.error().message(), "corrupt file: " + GetParam().message);
}

GraphFile with(const std::function<void(GraphFile&)>& change) {
  GraphFile file;
  change(file);
  return file;
}

// The size of the base file without its RNG section.
size_t base_size() { return GraphFile().bytes().size(); }

// The base file has 248 bytes: a 96-byte header and records of 48, 56 and 48. The cuts at 7, 11
// and 95 stop one byte before the end of the version, the kind and the header. RngLengthAboveFile
// claims 248 - 95 = 153 bytes where 152 follow the header. DimOverflows picks a dim for which 4 *
// dim is 2^64 - 24, which still fits; the 24 other bytes of a record bring it to 2^64.
// CountBeyondBody needs 5 * 32 = 160 bytes and has 152.
INSTANTIATE_TEST_SUITE_P(
    Checks, ReaderCheckTest,
    ::testing::Values(
        ReaderCase{"ShortMagic", [] { return raw("LMR"); }, "truncated LMRA graph"},
        ReaderCase{"BadMagic", [] { return with([](auto& f) { f.magic = "LMRB"; }).bytes(); },
                   "invalid LMRA graph magic"},
        ReaderCase{"ShortVersion", [] { return cut(GraphFile().bytes(), 7); },
                   "truncated LMRA graph"},
        ReaderCase{"Version", [] { return cut(with([](auto& f) { f.version = 3; }).bytes(), 9); },
                   "unsupported LMRA graph version: 3"},
        ReaderCase{"ShortKind", [] { return cut(GraphFile().bytes(), 11); },
                   "truncated LMRA graph"},
        ReaderCase{"Kind", [] { return with([](auto& f) { f.kind = 7; }).bytes(); },
                   "unsupported LMRA graph kind: 7"},
        ReaderCase{"ShortHeader", [] { return cut(GraphFile().bytes(), 95); },
                   "truncated LMRA graph"},
        ReaderCase{"RngLengthAboveLimit",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              // This is one byte above the largest section accepted, and the bytes
                              // are really in the file, so only the length limit can refuse it.
                              f.rng = std::string(65537, ' ');
                            })
                         .bytes();
                   },
                   "invalid graph RNG section length"},
        ReaderCase{"RngLengthAboveFile",
                   [] { return with([](auto& f) { f.rng_length = base_size() - 95; }).bytes(); },
                   "invalid graph RNG section length"},
        ReaderCase{"EncodingOneWithBytes", [] { return with([](auto& f) { f.rng = "1 2"; }).bytes(); },
                   "unsupported graph RNG encoding"},
        ReaderCase{"UnknownEncoding", [] { return with([](auto& f) { f.rng_encoding = 4; }).bytes(); },
                   "unsupported graph RNG encoding"},
        ReaderCase{"RngNotUtf8",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              // C0 80 is an overlong form that UTF-8 forbids. The message speaks
                              // of the state and not of a word, so the encoding has to be checked
                              // before the words are.
                              f.rng = words(624) + "\xC0\x80";
                            })
                         .bytes();
                   },
                   "invalid graph RNG state"},
        ReaderCase{"RngSignedWord",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              f.rng = "+1 " + words(623);
                            })
                         .bytes();
                   },
                   "invalid graph RNG word"},
        ReaderCase{"RngWordTooLarge",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              // 4294967296 is 2^32, the first value that does not fit 32 bits.
                              // With the 623 words before it the count is right, so the value
                              // alone is to blame.
                              f.rng = words(623) + " 4294967296";
                            })
                         .bytes();
                   },
                   "invalid graph RNG word"},
        // A bad word is reported even when the count is also wrong.
        ReaderCase{"RngNonAsciiSpace",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              // C2 A0 is valid UTF-8 for the no-break space, which must not count
                              // as a separator: if it did, 1 and 2 would both be good words and
                              // the count would be reported. The literal is split because a hex
                              // escape takes every hex digit that follows it and would swallow the
                              // 2.
                              f.rng = "1\xC2\xA0" "2";
                            })
                         .bytes();
                   },
                   "invalid graph RNG word"},
        ReaderCase{"RngTooFewWords",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              f.rng = words(623);
                            })
                         .bytes();
                   },
                   "invalid graph RNG state length or position"},
        ReaderCase{"RngTooManyWords",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 3;
                              f.rng = words(625);
                            })
                         .bytes();
                   },
                   "invalid graph RNG state length or position"},
        ReaderCase{"RngPositionTooLarge",
                   [] {
                     return with([](auto& f) {
                              f.rng_encoding = 2;
                              // Encoding 2 has a position after its 624 words. It may be as high
                              // as 624, accepted below, so 625 is the first one refused.
                              f.rng = words(624) + " 625";
                            })
                         .bytes();
                   },
                   "invalid graph RNG state length or position"},
        ReaderCase{"MOverflows", [] { return with([](auto& f) { f.m = uint64_t{1} << 63; }).bytes(); },
                   "graph M overflows"},
        ReaderCase{"DimOverflows",
                   [] { return with([](auto& f) { f.dim = 0x3FFFFFFFFFFFFFFA; }).bytes(); },
                   "graph dimension overflows"},
        ReaderCase{"DimZero", [] { return with([](auto& f) { f.dim = 0; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"MaxElementsZero", [] { return with([](auto& f) { f.max_elements = 0; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"MaxElementsAboveLimit",
                   [] { return with([](auto& f) { f.max_elements = 100'000'001; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"CountAboveMaxElements",
                   [] { return with([](auto& f) { f.max_elements = 2; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"MBelowTwo", [] { return with([](auto& f) { f.m = 1; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"EfConstructionZero",
                   [] { return with([](auto& f) { f.ef_construction = 0; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        // Four slot records need at least 4 * (24 + 8) body bytes; there are fewer.
        ReaderCase{"CountBeyondBody", [] { return with([](auto& f) { f.count = 5; }).bytes(); },
                   "invalid graph dimensions or parameters"},
        ReaderCase{"Level33",
                   [] { return with([](auto& f) { f.slots[2].level = 33; }).bytes(); },
                   "invalid graph node level or flags"},
        ReaderCase{"Flags2", [] { return with([](auto& f) { f.slots[0].flags = 2; }).bytes(); },
                   "invalid graph node level or flags"},
        ReaderCase{"DuplicateLiveId",
                   [] { return with([](auto& f) { f.slots[2].id = 10; }).bytes(); },
                   "duplicate live graph ID"},
        // Slot records of 48, 56 and 48 bytes; the file ends inside the third vector.
        ReaderCase{"TruncatedVector", [] { return cut(GraphFile().bytes(), 96 + 48 + 56 + 16 + 4); },
                   "truncated LMRA graph vectors"},
        // The last record ends with an empty list; the file ends inside its degree.
        ReaderCase{"TruncatedDegree",
                   [] {
                     // Emptying the list leaves an 8-byte degree as the last thing in the file,
                     // and the cut then leaves 7 bytes of it. With the list in place the cut would
                     // fall inside a link and give the degree message, as TruncatedList does.
                     auto file = with([](auto& f) { f.slots[2].layers[0] = {}; });
                     return cut(file.bytes(), file.bytes().size() - 1);
                   },
                   "truncated LMRA graph"},
        // A list cut short leaves fewer bytes than its degree claims.
        ReaderCase{"TruncatedList", [] { return cut(GraphFile().bytes(), base_size() - 1); },
                   "invalid graph degree"},
        ReaderCase{"Layer0DegreeAboveTwiceM",
                   [] { return with([](auto& f) { f.slots[0].layers[0] = {1, 2, 1, 2, 1}; }).bytes(); },
                   "invalid graph degree"},
        ReaderCase{"Layer1DegreeAboveM",
                   [] { return with([](auto& f) { f.slots[1].layers[1] = {0, 2, 0}; }).bytes(); },
                   "invalid graph degree"},
        // A degree the remaining bytes cannot hold is refused before any
        // room is reserved for it, however large M allows it to be.
        ReaderCase{"DegreeBeyondBody",
                   [] {
                     return with([](auto& f) {
                              // With M at 2^40 a layer 0 list may hold 2^41 links, so a degree of
                              // 2^39 passes that limit. Only the bytes left can refuse it: at 8
                              // bytes a link it claims 2^42 bytes, and the last list has 16.
                              f.m = uint64_t{1} << 40;
                              f.last_degree = uint64_t{1} << 39;
                            }).bytes();
                   },
                   "invalid graph degree"},
        ReaderCase{"TrailingByte",
                   [] {
                     auto bytes = GraphFile().bytes();
                     bytes.push_back(0);
                     return bytes;
                   },
                   "trailing bytes in LMRA graph"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AcceptedCase {
  const char* name;
  std::function<void(GraphFile&)> change;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class ReaderAcceptsTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ReaderAcceptsTest, Reads) {
  GraphFile file;
  GetParam().change(file);
  const auto result = read_graph(file.bytes());
  ASSERT_TRUE(result) << result.error().message();
  // The section is read back even in the cases that leave the RNG alone. Its text must return byte
  // for byte, with tabs, leading zeros and padding, so the reader may parse it as a check but must
  // not store a tidied copy.
  EXPECT_EQ(result->rng->encoding, file.rng_encoding);
  EXPECT_EQ(std::string(result->rng->bytes.begin(), result->rng->bytes.end()), file.rng);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ReaderAcceptsTest,
    ::testing::Values(
        AcceptedCase{"Encoding3WithNewline",
                     [](auto& f) {
                       f.rng_encoding = 3;
                       f.rng = "\t" + words(624) + "\n";
                     }},
        AcceptedCase{"Encoding2Position624",
                     [](auto& f) {
                       f.rng_encoding = 2;
                       f.rng = words(624, "4294967295") + "\r\n624";
                     }},
        AcceptedCase{"LeadingZerosWord",
                     [](auto& f) {
                       f.rng_encoding = 3;
                       f.rng = "0004294967295 " + words(623);
                     }},
        AcceptedCase{"LargestSection",
                     [](auto& f) {
                       f.rng_encoding = 3;
                       f.rng = words(624);
                       // The words take 1247 characters, so 64289 spaces fill the section to 65536
                       // bytes, the largest length allowed.
                       f.rng += std::string(65536 - f.rng.size(), ' ');
                     }},
        AcceptedCase{"DegreesAtTheirLimits",
                     [](auto& f) {
                       // With M at 2 these two lists have exactly 2 * M and M links; five and
                       // three are refused above. The reader limits how many links there are and
                       // accepts the same slot twice in a list.
                       f.slots[0].layers[0] = {1, 2, 1, 2};
                       f.slots[1].layers[1] = {0, 2};
                     }},
        AcceptedCase{"TombstonesSharingIds",
                     [](auto& f) {
                       f.slots[0].flags = 1;
                       // Both tombstones take the id of slot 1, which is live. Ids have to be
                       // unique among live slots only, since an id that is removed and added again
                       // leaves its old slot behind.
                       f.slots[0].id = 11;
                       f.slots[2].flags = 1;
                       f.slots[2].id = 11;
                     }},
        AcceptedCase{"Level32",
                     [](auto& f) {
                       f.slots[2].level = 32;
                       f.slots[2].layers.resize(33);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGraphTest, DecodesEveryField) {
  GraphFile file;
  file.slots[0].flags = 1;
  file.slots[2].vector = {-0.0f, std::numeric_limits<float>::infinity()};  // copied as is
  const auto result = read_graph(file.bytes());
  ASSERT_TRUE(result) << result.error().message();
  const GraphRecord& d = *result;
  EXPECT_EQ(d.dim, 2u);
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(d.max_elements, 10u);
  EXPECT_EQ(d.m, 2u);
  EXPECT_EQ(d.m_max, 2u);
  EXPECT_EQ(d.m_max0, 4u);
  // The file does not have to be trusted for this value to be known: it is 1 / ln(M), with M at 2.
  EXPECT_DOUBLE_EQ(d.mult, 1.0 / std::log(2.0));
  EXPECT_EQ(d.ef_construction, 8u);
  EXPECT_EQ(d.ef_search, 50u);
  EXPECT_EQ(d.seed, 42u);
  EXPECT_EQ(d.entry_point, std::optional<uint64_t>(1));
  EXPECT_EQ(d.max_level, 1);
  EXPECT_EQ(d.ext_ids, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(d.levels, (std::vector<int32_t>{0, 1, 0}));
  ASSERT_EQ(d.vector_values, 6u);
  ASSERT_EQ(d.vectors->length(), 3u);
  // -0.0 compares equal to 0.0, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(d.vectors->get(2)[0]));
  EXPECT_TRUE(std::isinf(d.vectors->get(2)[1]));
  ASSERT_EQ(d.links.slot_count(), 3u);
  ASSERT_EQ(d.links.layer_count(1), 2u);
  EXPECT_EQ(std::vector<uint64_t>(d.links.list(1, 0).begin(), d.links.list(1, 0).end()),
            (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE(d.links.list(1, 1).empty());
  // Only live slots are in the map.
  EXPECT_EQ(d.id_map.size(), 2u);
  // Slot 0 is marked deleted above, so its id stays in ext_ids but is not in the map.
  EXPECT_EQ(d.id_map.find(10), nullptr);
  EXPECT_EQ(*d.id_map.find(12), 2u);
}

TEST(ReadGraphTest, EmptyGraphIsTheHeaderAlone) {
  GraphFile file;
  file.slots.clear();
  // All bits set means no entry point in the file, and the record then holds an empty optional.
  file.entry_point = ~uint64_t{0};
  file.max_level = -1;
  ASSERT_EQ(file.bytes().size(), 96u);
  const auto result = read_graph(file.bytes());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->count, 0u);
  EXPECT_FALSE(result->entry_point);
  EXPECT_EQ(result->max_level, -1);
}

}  // namespace
}  // namespace lumora
