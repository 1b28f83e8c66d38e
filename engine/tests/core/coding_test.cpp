/*
 * Checks put_fixed and ByteReader as a pair: values appended to a string or byte vector carry no
 * type marks, so they are taken back in the order written, with each take naming the type that was
 * put.
 */
#include "coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace lumora {
namespace {

TEST(CodingTest, ValuesAreLittleEndianAndRoundTrip) {
  std::string text;
  put_fixed(text, uint32_t{0x01020304});
  EXPECT_EQ(text, std::string("\x04\x03\x02\x01", 4));

  std::vector<uint8_t> bytes;
  put_fixed(bytes, uint8_t{7});  // an odd start: nothing below needs alignment
  put_fixed(bytes, uint64_t{0x1122334455667788});
  put_fixed(bytes, -5);
  put_fixed(bytes, -0.0f);
  put_fixed(bytes, 0.1);
  ByteReader in(bytes);
  EXPECT_EQ(in.take<uint8_t>(), 7);
  EXPECT_EQ(in.take<uint64_t>(), 0x1122334455667788u);
  EXPECT_EQ(in.take<int32_t>(), -5);
  // -0.0f == 0.0f holds, so comparing values would miss a lost sign.
  EXPECT_TRUE(std::signbit(in.take<float>()));
  EXPECT_EQ(in.take<double>(), 0.1);
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_FALSE(in.has(1));
}

TEST(CodingTest, ArraysCopyOutAndEmptyOnesTouchNothing) {
  const std::vector<uint32_t> values(3, 0x0A0B0C0D);
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) put_fixed(bytes, v);
  // Bytes 4 to 7 hold the second value, low byte first, so this replaces its 0x0D.
  bytes[4] = 0x11;  // the second value becomes 0x0A0B0C11
  ByteReader in(bytes);
  std::vector<uint32_t> read;
  in.take_array(2, read);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], 0x0A0B0C11u);
  // Continues at the third value and keeps the two already read.
  in.append_array(1, read);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2], values[2]);

  // An empty range and an empty vector may both lack storage.
  ByteReader empty({});
  std::vector<uint64_t> none;
  empty.take_array(0, none);
  empty.append_array(0, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace lumora
