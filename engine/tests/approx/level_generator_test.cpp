#include "approx/level_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace lumora {
namespace {

std::array<uint32_t, 16> state_of(const std::array<uint32_t, 8>& key, uint64_t counter,
                                  uint64_t stream) {
  return {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
          key[0],     key[1],     key[2],     key[3],
          key[4],     key[5],     key[6],     key[7],
          static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
          static_cast<uint32_t>(stream),  static_cast<uint32_t>(stream >> 32)};
}

// The ChaCha20 block function test vector of RFC 7539, section 2.3.2: key
// 00 01 .. 1f, block count 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00. In
// the 64/64 layout the nonce's first word is the counter's high word.
TEST(ChaChaBlock, MatchesRfc7539BlockVector) {
  std::array<uint32_t, 8> key;
  for (uint32_t i = 0; i < 8; ++i) {
    key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  }
  const auto out = chacha_block(state_of(key, 1 | uint64_t{0x09000000} << 32, 0x4a000000), 20);
  const std::array<uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

// Zero key, zero counter and stream, 12 rounds: the first keystream bytes
// 9b f4 9a 6a 07 55 f9 53 ... of the published ChaCha12 vector.
TEST(ChaChaBlock, MatchesChaCha12ZeroKeyVector) {
  const auto out = chacha_block(state_of({}, 0, 0), 12);
  EXPECT_EQ(out[0], 0x6a9af49bu);
  EXPECT_EQ(out[1], 0x53f95507u);
  EXPECT_EQ(out[2], 0x12ce1f81u);
  EXPECT_EQ(out[15], 0xbe261341u);
}

TEST(LevelGenerator, Seed42KeyAndDrawsArePinned) {
  LevelGenerator rng(42);
  const std::array<uint32_t, 8> key = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                                       0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
  EXPECT_EQ(rng.key(), key);
  std::vector<uint64_t> draws;
  for (int i = 0; i < 34; ++i) draws.push_back(rng.next_u64());
  EXPECT_EQ(draws[0], 0x86cc7763222724a2u);
  EXPECT_EQ(draws[1], 0x8af00a133fad517du);
  EXPECT_EQ(draws[2], 0xa2ef6071de5134d1u);
  // The last draw of the first refill and the first two of the second.
  EXPECT_EQ(draws[31], 0xe373bd0032102eecu);
  EXPECT_EQ(draws[32], 0xec0619b0ee66b7a9u);
  EXPECT_EQ(draws[33], 0xde8aa9696c100e0fu);
}

TEST(LevelGenerator, Seed42LevelsArePinned) {
  const std::vector<int32_t> m16 = {0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0};
  const std::vector<int32_t> m2 = {0, 0, 0, 1, 4, 1, 0, 0, 2, 8, 0, 0, 1, 2, 0, 2, 6, 0, 4, 0};
  LevelGenerator for_m16(42), for_m2(42);
  std::vector<int32_t> got16, got2;
  for (size_t i = 0; i < m16.size(); ++i) {
    got16.push_back(for_m16.random_level(1.0 / std::log(16.0)));
    got2.push_back(for_m2.random_level(1.0 / std::log(2.0)));
  }
  EXPECT_EQ(got16, m16);
  EXPECT_EQ(got2, m2);
}

TEST(LevelGenerator, ReseedRestartsTheSequence) {
  LevelGenerator rng(7);
  const uint64_t first = rng.next_u64();
  for (int i = 0; i < 100; ++i) rng.next_u64();
  rng.reseed(7);
  EXPECT_EQ(rng.next_u64(), first);
  LevelGenerator other(8);
  EXPECT_NE(other.next_u64(), first);
}

// Skipping lands on the draw the same number of next_u64 calls reaches,
// from a fresh generator and from one partway through its buffer, within a
// buffer, at its end and across several refills.
TEST(LevelGenerator, SkipMatchesDrawing) {
  for (uint64_t before : {0, 1, 31, 32, 45}) {
    for (uint64_t skipped : {0, 1, 18, 19, 31, 32, 33, 64, 100, 1000}) {
      LevelGenerator drawn(7), skipping(7);
      for (uint64_t i = 0; i < before; ++i) skipping.next_u64(), drawn.next_u64();
      for (uint64_t i = 0; i < skipped; ++i) drawn.next_u64();
      skipping.skip(skipped);
      for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(skipping.next_u64(), drawn.next_u64()) << before << " " << skipped << " " << i;
      }
    }
  }
}

TEST(LevelGenerator, LevelsStayWithinTheirBounds) {
  // With a huge multiplier every draw would exceed 32 without the cap.
  LevelGenerator rng(1);
  for (int i = 0; i < 1000; ++i) {
    const int32_t level = rng.random_level(100.0);
    ASSERT_GE(level, 0);
    ASSERT_LE(level, 32);
  }
}

}  // namespace
}  // namespace lumora
