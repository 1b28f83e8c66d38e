// IdMap and IdSet against std::unordered_map, with dense tables so that
// probe runs collide and wrap around the end of the table.
#include "id_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace lumora {
namespace {

using Reference = std::unordered_map<uint64_t, uint64_t>;

// Every entry is visited exactly once, the visits agree with the reference,
// and every reference key is found by lookup.
void expect_same_contents(const IdMap<uint64_t>& map, const Reference& reference) {
  ASSERT_EQ(map.size(), reference.size());
  Reference visited;
  map.for_each([&](uint64_t key, const uint64_t& value) {
    EXPECT_TRUE(visited.emplace(key, value).second) << "key " << key << " visited twice";
  });
  EXPECT_EQ(visited, reference);
  for (const auto& [key, value] : reference) {
    const uint64_t* found = map.find(key);
    ASSERT_NE(found, nullptr) << "key " << key;
    EXPECT_EQ(*found, value);
  }
}

// Keys include the extremes of the id range, which a map that reserves a key
// value as an empty marker would mishandle.
std::vector<uint64_t> key_pool(std::mt19937_64& rng, size_t count) {
  std::vector<uint64_t> keys = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  while (keys.size() < count) keys.push_back(rng());
  return keys;
}

TEST(IdMapTest, RandomOperationsMatchUnorderedMap) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    std::mt19937_64 rng(seed);
    const std::vector<uint64_t> keys = key_pool(rng, 80);
    IdMap<uint64_t> map;
    Reference reference;
    for (int step = 0; step < 3000; ++step) {
      const uint64_t key = keys[rng() % keys.size()];
      const uint64_t value = rng();
      switch (rng() % 20) {
        case 0:
          if (rng() % 10 == 0) {
            map.clear();
            reference.clear();
          }
          break;
        case 1:
        case 2:
          map.assign(key, value);
          reference[key] = value;
          break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8: {
          uint64_t removed = 0;
          const auto it = reference.find(key);
          ASSERT_EQ(map.erase(key, &removed), it != reference.end());
          if (it != reference.end()) {
            EXPECT_EQ(removed, it->second);
            reference.erase(it);
          }
          break;
        }
        case 9:
        case 10:
        case 11:
          EXPECT_EQ(map.contains(key), reference.count(key) == 1);
          break;
        default:
          ASSERT_EQ(map.insert(key, value), reference.emplace(key, value).second);
          break;
      }
      if (step % 100 == 0) expect_same_contents(map, reference);
    }
    expect_same_contents(map, reference);
  }
}

TEST(IdMapTest, EraseKeepsCollidingRunsReachable) {
  // Fourteen entries fill the first table to its 7/8 limit, so runs are long
  // and wrap around; each erase must pull the right followers back into the
  // hole, including followers whose home lies before the table's end.
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    IdMap<uint64_t> map;
    Reference reference;
    while (reference.size() < 14) {
      const uint64_t key = rng();
      ASSERT_TRUE(map.insert(key, ~key));
      reference.emplace(key, ~key);
    }
    for (int churn = 0; churn < 40; ++churn) {
      auto victim = reference.begin();
      std::advance(victim, rng() % reference.size());
      ASSERT_TRUE(map.erase(victim->first));
      EXPECT_FALSE(map.contains(victim->first));
      reference.erase(victim);
      expect_same_contents(map, reference);
      const uint64_t key = rng();
      ASSERT_TRUE(map.insert(key, ~key));
      reference.emplace(key, ~key);
    }
    while (!reference.empty()) {
      const uint64_t key = reference.begin()->first;
      ASSERT_TRUE(map.erase(key));
      reference.erase(key);
      expect_same_contents(map, reference);
    }
    EXPECT_FALSE(map.erase(rng()));
  }
}

TEST(IdMapTest, TryReserveMakesRoomOrReportsFailure) {
  IdMap<uint64_t> map;
  ASSERT_TRUE(map.insert(UINT64_MAX, 1));
  // Sizes no machine can hold are refused without throwing, hanging or
  // disturbing what is stored.
  for (size_t impossible : {SIZE_MAX, SIZE_MAX / 2 + 1, size_t{1} << 60, size_t{1} << 56}) {
    EXPECT_FALSE(map.try_reserve(impossible)) << impossible;
  }
  Reference reference = {{UINT64_MAX, 1}};
  expect_same_contents(map, reference);

  ASSERT_TRUE(map.try_reserve(5000));
  for (uint64_t key = 0; key < 5000; ++key) {
    ASSERT_TRUE(map.insert(key * 0x9E3779B97F4A7C15ULL, key));
    reference.emplace(key * 0x9E3779B97F4A7C15ULL, key);
  }
  expect_same_contents(map, reference);
}

TEST(IdSetTest, HoldsEachIdOnce) {
  IdSet set;
  ASSERT_TRUE(set.try_reserve(3));
  EXPECT_TRUE(set.insert(0));
  EXPECT_TRUE(set.insert(UINT64_MAX));
  EXPECT_FALSE(set.insert(0));
  EXPECT_TRUE(set.contains(UINT64_MAX));
  EXPECT_FALSE(set.contains(1));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace lumora
