/*
 * Exercises the decoding of legacy graph records and their conversion into an index. Each test
 * starts from a LegacyFile, a small valid record of three slots, changes a few fields and
 * serialises it. The decoder tests pass those bytes to read_legacy_record and compare exact error
 * text, while the load tests go through decode_graph_file, where rules between fields also apply.
 * A record that decodes is moved into HnswIndex::from_record, so its own fields must be checked
 * before that.
 */
#include "approx/legacy_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "approx/persistence.h"
#include "support/graph_files.h"
#include "graph_test_util.h"

namespace lumora {
namespace {

using test::LegacyFile;
using test::topology_of;

// Success comes back as the text "decoded", which matches no expected message, so an input wrongly
// accepted fails the caller's comparison. The kind check is non-fatal and the message is still
// returned.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  const auto result = read_legacy_record(bytes);
  if (result) return "decoded";
  EXPECT_EQ(result.error().kind(), ErrorKind::kCorruptFile);
  return result.error().message();
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

const std::string kEndOfInput = "corrupt file: deserialize: UnexpectedEnd { additional: ";

std::string end_error(int additional) { return kEndOfInput + std::to_string(additional) + " }"; }

TEST(LegacyDecoderTest, PrefixIsCheckedBeforeAnyRecordByte) {
  LegacyFile file;
  EXPECT_EQ(decode_error(cut(file.bytes(), 7)), "corrupt file: file too small for header");
  EXPECT_EQ(decode_error({'H', 'N', 'S', 'X', 2, 0, 0, 0}), "corrupt file: invalid magic");
  file.version = 3;
  // Only the eight prefix bytes remain, so reading the record before checking the version would
  // report an end of input instead.
  EXPECT_EQ(decode_error(cut(file.bytes(), 8)), "corrupt file: unsupported version: 3");
}

TEST(LegacyDecoderTest, EndOfInputReportsTheMissingBytes) {
  const auto bytes = LegacyFile().bytes();
  EXPECT_EQ(decode_error(cut(bytes, 8)), end_error(8));      // the whole of dim
  // The seed is eight bytes starting at offset 76; with two present, six are missing.
  EXPECT_EQ(decode_error(cut(bytes, 76 + 2)), end_error(6));  // two bytes into seed
  EXPECT_EQ(decode_error(cut(bytes, 92)), end_error(1));      // the presence byte
  // Every cut inside the record fails the same way; none reads past the end.
  for (size_t size = 8; size < bytes.size(); ++size) {
    EXPECT_TRUE(decode_error(cut(bytes, size)).starts_with(kEndOfInput)) << size;
  }
}

TEST(LegacyDecoderTest, PresenceByteOtherThanZeroOrOne) {
  LegacyFile file;
  file.entry_presence = 2;
  EXPECT_EQ(decode_error(file.bytes()),
            "corrupt file: deserialize: UnexpectedVariant { type_name: \"Option<T>\", allowed: "
            "Range { min: 0, max: 1 }, found: 2 }");
}

// A forged element count runs into the end of the input instead of
// claiming memory for the count.
TEST(LegacyDecoderTest, ForgedCountsFailAtTheEndOfInput) {
  // With eight-byte elements this count comes to 2^64 bytes, which wraps to zero in 64-bit
  // arithmetic.
  const uint64_t forged = uint64_t{1} << 61;
  LegacyFile vectors;
  vectors.vectors_count = forged;
  EXPECT_TRUE(decode_error(vectors.bytes()).starts_with(kEndOfInput));
  LegacyFile neighbors;
  neighbors.neighbors_count = forged;
  EXPECT_TRUE(decode_error(neighbors.bytes()).starts_with(kEndOfInput));
  LegacyFile id_map;
  id_map.id_map_count = forged;
  EXPECT_EQ(decode_error(id_map.bytes()), end_error(8));  // three pairs, then a missing id
}

TEST(LegacyLoadTest, Version1RecordsAreSizedByCapacityAndConvert) {
  LegacyFile v1;
  v1.version = 1;
  // Capacity is set before padding, since it decides the padded length: 100 less the three real
  // slots leaves 97.
  v1.max_elements = 100;
  v1.pad_to_capacity();  // 97 invalid entries past the third slot, ignored
  v1.mult = std::numeric_limits<double>::quiet_NaN();
  v1.trailer = "ignored bytes";
  auto from_v1 = decode_graph_file(v1.bytes());
  ASSERT_TRUE(from_v1) << from_v1.error().message();
  EXPECT_FALSE(from_v1->rng);
  const auto index = HnswIndex::from_record(std::move(*from_v1));

  LegacyFile v2;
  v2.max_elements = 100;
  const auto reference = HnswIndex::from_record(std::move(*decode_graph_file(v2.bytes())));
  EXPECT_EQ(topology_of(*index), topology_of(*reference));
  EXPECT_EQ(index->params().max_elements, 100u);
  EXPECT_EQ(*index->get(12), (std::vector<float>{0.0f, 1.0f}));

  // The same padded sequences are wrong for version 2.
  v1.version = 2;
  // Version 2 sizes its sequences by slot count, so 100 ids against three slots fail.
  const auto padded_v2 = decode_graph_file(v1.bytes());
  ASSERT_FALSE(padded_v2);
  EXPECT_EQ(padded_v2.error().message(),
            "corrupt file: corrupted file: ext_ids/levels length != expected");
}

TEST(LegacyLoadTest, Version2MayHoldMoreSlotsThanCapacity) {
  LegacyFile v2;
  v2.max_elements = 2;
  EXPECT_TRUE(decode_graph_file(v2.bytes()));
  v2.version = 1;  // but version 1 may not
  const auto v1 = decode_graph_file(v2.bytes());
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().message(), "corrupt file: corrupted file: count 3 exceeds max_elements 2");
}

TEST(LegacyLoadTest, LaterIdMapPairReplacesTheEarlier) {
  LegacyFile file;
  // Four pairs collapse to three distinct ids, so the map does not exceed the slot count. The
  // first pair alone would be an error, as slot 1 belongs to id 11.
  file.id_map = {{10, 1}, {11, 1}, {12, 2}, {10, 0}};
  auto decoded = decode_graph_file(file.bytes());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(HnswIndex::from_record(std::move(*decoded))->size(), 3u);

  // Now the bad pair for id 10 comes last and wins over the good one.
  file.id_map = {{10, 0}, {11, 1}, {12, 2}, {10, 1}};
  const auto wrong = decode_graph_file(file.bytes());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "corrupt file: corrupted file: id_map[10] is 1, whose ext_id is 11");
}

TEST(LegacyLoadTest, SlotsMissingFromIdMapAreTombstones) {
  LegacyFile file;
  // Slots 0 and 2 still store ids 10 and 12, but without a pair they count as deleted.
  file.id_map = {{11, 1}};
  auto decoded = decode_graph_file(file.bytes());
  ASSERT_TRUE(decoded) << decoded.error().message();
  const auto index = HnswIndex::from_record(std::move(*decoded));
  EXPECT_EQ(index->size(), 1u);
  EXPECT_EQ(index->tombstones(), 2u);
  EXPECT_FALSE(index->contains(10));
}

}  // namespace
}  // namespace lumora
