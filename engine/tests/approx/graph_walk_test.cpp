#include "approx/graph_walk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ranking.h"

namespace lumora {
namespace {

// The walks compare integer keys instead of floats; the two orders must
// agree on every pair, special values included.
TEST(DistanceKey, AgreesWithTheDistanceOrder) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> values = {-kInf, -std::numeric_limits<float>::max(), -1.0f, -1e-40f, -0.0f,
                               0.0f,  1e-40f, 0.5f, 1.0f, std::numeric_limits<float>::max(), kInf};
  for (uint32_t bits : {0x7FC00000u, 0x7F800001u, 0x7FFFFFFFu, 0xFFC00000u, 0xFF800001u,
                        0xFFFFFFFFu}) {
    values.push_back(std::bit_cast<float>(bits));
  }
  std::mt19937 engine(3);
  for (int i = 0; i < 2000; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(engine())));
  for (float a : values) {
    for (float b : values) {
      ASSERT_EQ(distance_key(a) < distance_key(b), distance_less(a, b))
          << std::bit_cast<uint32_t>(a) << " " << std::bit_cast<uint32_t>(b);
    }
  }
}

}  // namespace
}  // namespace lumora
