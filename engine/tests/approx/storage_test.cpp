/*
 * Checks ChunkedStorage, which keeps float vectors in chunks whose length is a power of two. The
 * tests push vectors, then read them back by index with their addresses, kept norms and chunk
 * counts. Chunks come either one by one as pushes need them or ahead of time through
 * allocate_chunks, and pushes fill the ones already there first.
 */
#include "approx/storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace lumora {
namespace {

class ChunkSize : public testing::TestWithParam<std::pair<uint64_t, uint64_t>> {};

TEST_P(ChunkSize, IsTheLargestPowerOfTwoWithinOneMebibyte) {
  const auto [dim, expected] = GetParam();
  EXPECT_EQ(ChunkedStorage::chunk_size_for(dim), expected);
}

// At 4 bytes a float, a vector of 384 takes 1536 bytes; 1048576 / 1536 is 682, which rounds down
// to 512. A vector of 300000 is larger than a mebibyte by itself, so the size stops at one.
INSTANTIATE_TEST_SUITE_P(Dims, ChunkSize,
                         testing::Values(std::pair<uint64_t, uint64_t>{1, 262144},
                                         std::pair<uint64_t, uint64_t>{128, 2048},
                                         std::pair<uint64_t, uint64_t>{384, 512},
                                         std::pair<uint64_t, uint64_t>{768, 256},
                                         std::pair<uint64_t, uint64_t>{1536, 128},
                                         std::pair<uint64_t, uint64_t>{262144, 1},
                                         std::pair<uint64_t, uint64_t>{300000, 1}));

TEST(ChunkedStorage, VectorsStayInPlaceAcrossChunks) {
  const uint64_t dim = 300000;  // one vector per chunk
  ChunkedStorage storage(dim, 2);
  std::vector<float> vector(dim);
  std::vector<const float*> addresses;
  for (int i = 0; i < 6; ++i) {
    vector[0] = static_cast<float>(i);
    vector[dim - 1] = static_cast<float>(-i);
    storage.push(vector.data());
    addresses.push_back(storage.get(i));
  }
  EXPECT_EQ(storage.chunk_count(), 6u);
  // The addresses were noted right after each push but are compared after all six, so a later
  // chunk that moved an earlier one would show here.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(storage.get(i), addresses[i]);
    EXPECT_EQ(storage.get(i)[0], static_cast<float>(i));
    EXPECT_EQ(storage.get(i)[dim - 1], static_cast<float>(-i));
  }
}

// A load's chunks come as one block; pushes fill them in order, the vectors
// and kept norms read back, and a push past them adds a chunk of its own.
TEST(ChunkedStorage, AllocatedChunksFillInOrderThenGrowAsBefore) {
  const uint64_t dim = 128;  // 2048 vectors per chunk
  ChunkedStorage storage(dim, 0, cosine_norm);
  // At 2048 vectors per chunk, 5000 need three chunks with room for 6144. The 6200 pushes below
  // run past that and bring the fourth.
  storage.allocate_chunks(5000);
  std::vector<float> vector(dim, 0.0f);
  for (uint64_t i = 0; i < 6200; ++i) {
    vector[0] = static_cast<float>(i);
    vector[dim - 1] = 2.0f;
    storage.push(vector.data());
  }
  EXPECT_EQ(storage.chunk_count(), 4u);
  for (uint64_t i = 0; i < 6200; i += 97) {
    EXPECT_EQ(storage.get(i)[0], static_cast<float>(i));
    EXPECT_EQ(storage.get(i)[dim - 1], 2.0f);
    EXPECT_EQ(storage.norm(i), cosine_norm(storage.get(i), dim));
    // A vector is 512 bytes, a multiple of 64, so the right side is 0 for each index.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(storage.get(i)) % 64, (i % 2048) * dim * 4 % 64);
  }
  storage.allocate_chunks(100);  // already there: nothing changes
  EXPECT_EQ(storage.chunk_count(), 4u);
}

TEST(ChunkedStorage, FromFlatDropsATrailingPartialVector) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7};
  // Seven values at three per vector make two whole vectors; the 7 is left out.
  const ChunkedStorage storage = ChunkedStorage::from_flat(3, values);
  ASSERT_EQ(storage.length(), 2u);
  EXPECT_EQ(storage.get(1)[0], 4.0f);
  EXPECT_EQ(storage.get(1)[2], 6.0f);
}

}  // namespace
}  // namespace lumora
