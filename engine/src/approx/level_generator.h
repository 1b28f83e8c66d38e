// LevelGenerator: the seeded source of node levels.
//
// A ChaCha12 keystream (64-bit block counter, 64-bit stream number 0) keyed
// from the 64-bit seed by the usual PCG32 expansion. Only 64-bit draws are
// made; draw number k is the little-endian 64-bit value at keystream bytes
// 8k .. 8k+7, so the sequence does not depend on how refills fall. Every
// insertion draws exactly once, which lets a loaded index restore the
// generator by replaying `count` draws from a fresh seeding.
#pragma once

#include <array>
#include <cstdint>

namespace lumora {

// One ChaCha block: `rounds` rounds (12 here, 20 in the published test
// vectors) over the 16-word input state, with the input added back.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int rounds);

class LevelGenerator {
 public:
  explicit LevelGenerator(uint64_t seed) { reseed(seed); }

  // Back to the state a fresh generator for `seed` has.
  void reseed(uint64_t seed);

  uint64_t next_u64();

  // Moves past `draws` draws as if next_u64 had made them: the keystream is
  // addressed by its block counter, so whole refills are skipped uncomputed.
  void skip(uint64_t draws);

  // The next level, 0 to 32: -ln(max(u, 1e-9)) * mult truncated, where u is
  // the draw's top 53 bits as a fraction in [0, 1).
  int32_t random_level(double mult);

  // The ChaCha key of the state words 4 to 11, as seeded.
  const std::array<uint32_t, 8>& key() const { return key_; }

 private:
  static constexpr uint32_t kBufferWords = 64;  // four blocks per refill

  void refill();

  std::array<uint32_t, 8> key_;
  uint64_t counter_;
  std::array<uint32_t, kBufferWords> buffer_;
  uint32_t position_;  // kBufferWords when the buffer is used up
};

}  // namespace lumora
