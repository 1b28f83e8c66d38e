// Helpers every engine test suite shares: a scratch directory per test and
// the short forms tests compare against (hit ids, error messages).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_error.h"
#include "ranking.h"

namespace lumora::test {

namespace fs = std::filesystem;

// A fresh directory under GoogleTest's temporary directory, removed with
// everything in it when the test ends.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "lumora_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

inline std::vector<uint64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> ids;
  ids.reserve(hits.size());
  for (const SearchHit& hit : hits) ids.push_back(hit.id);
  return ids;
}

// "ok" for a success, else the error's message.
inline std::string error_of(const Status& status) {
  return status.has_value() ? "ok" : status.error().message();
}
template <typename T>
std::string error_of(const Result<T>& result) {
  return result.has_value() ? "ok" : result.error().message();
}

}  // namespace lumora::test
