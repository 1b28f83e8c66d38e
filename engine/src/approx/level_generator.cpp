/*
 * Turns a 64-bit seed into a repeatable stream of 64-bit draws and maps draws to node levels.
 * PCG32 steps expand the seed into a key, ChaCha blocks under that key fill a word buffer, and
 * each draw consumes two buffered words. The block counter names the next block to generate, so
 * the stream can be advanced by arithmetic without computing the blocks in between.
 */
#include "approx/level_generator.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lumora {

namespace {

// "expand 32-byte k"
constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
constexpr int kRounds = 12;
constexpr uint64_t kStream = 0;

inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

// One PCG32 step of the seed expansion.
uint32_t pcg32_word(uint64_t& state) {
  state = state * 6364136223846793005ULL + 11634580027462260723ULL;
  const uint32_t x = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  return std::rotr(x, static_cast<int>(state >> 59));
}

}  // namespace

// Each pass does a column round and a diagonal round, so `rounds` should be even: 12 gives six
// passes.
std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16>& input, int rounds) {
  std::array<uint32_t, 16> x = input;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run backwards from the output to the key.
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

void LevelGenerator::reseed(uint64_t seed) {
  uint64_t state = seed;
  for (uint32_t& word : key_) word = pcg32_word(state);
  counter_ = 0;
  // Marks the buffer as spent, so the next draw refills it under the new key instead of serving
  // old words.
  position_ = kBufferWords;
}

void LevelGenerator::refill() {
  std::array<uint32_t, 16> input;
  std::copy(std::begin(kSigma), std::end(kSigma), input.begin());
  std::copy(key_.begin(), key_.end(), input.begin() + 4);
  input[14] = static_cast<uint32_t>(kStream);
  input[15] = static_cast<uint32_t>(kStream >> 32);
  for (uint32_t block = 0; block < kBufferWords / 16; ++block) {
    input[12] = static_cast<uint32_t>(counter_);
    input[13] = static_cast<uint32_t>(counter_ >> 32);
    const std::array<uint32_t, 16> output = chacha_block(input, kRounds);
    std::copy(output.begin(), output.end(), buffer_.begin() + block * 16);
    ++counter_;
  }
  position_ = 0;
}

uint64_t LevelGenerator::next_u64() {
  // Only 64-bit draws are made and a refill holds an even number of words,
  // so a draw never straddles two refills.
  if (position_ >= kBufferWords) refill();
  const uint64_t low = buffer_[position_], high = buffer_[position_ + 1];
  position_ += 2;
  return low | high << 32;
}

// Leaves the stream where `draws` calls of next_u64 would. With R draws per refill and an empty
// buffer, skipping 2R + 3 moves the counter past two refills, generates the third and sets the
// position to 6.
void LevelGenerator::skip(uint64_t draws) {
  constexpr uint64_t kDrawsPerRefill = kBufferWords / 2;
  constexpr uint64_t kBlocksPerRefill = kBufferWords / 16;
  const uint64_t buffered = (kBufferWords - position_) / 2;
  if (draws <= buffered) {
    position_ += static_cast<uint32_t>(2 * draws);
    return;
  }
  draws -= buffered;
  counter_ += (draws / kDrawsPerRefill) * kBlocksPerRefill;
  position_ = kBufferWords;
  if (const uint64_t rest = draws % kDrawsPerRefill; rest != 0) {
    refill();
    position_ = static_cast<uint32_t>(2 * rest);
  }
}

// The top 53 bits give u in [0, 1), and the 1e-9 floor keeps the logarithm finite. With mult = 1 /
// ln(16), u = 0.001 gives r of about 2.49, hence level 2.
int32_t LevelGenerator::random_level(double mult) {
  const double u = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  const double r = -std::log(std::max(u, 1e-9)) * mult;
  // A NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(r)) return 0;
  // Truncation towards zero, saturating, then clamped to 0..32.
  return static_cast<int32_t>(std::clamp(std::trunc(r), 0.0, 32.0));
}

}  // namespace lumora
