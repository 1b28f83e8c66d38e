// Helpers shared by the disk store tests: whole-file reads and writes, and
// crafting store files byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"

namespace lumora::test {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Appends the little-endian bytes of a fixed-width value.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// A store file with the given header fields followed by `ids` and `values`.
inline std::string store_bytes(uint64_t dimension, uint64_t count, uint32_t metric,
                               const std::vector<uint64_t>& ids = {},
                               const std::vector<float>& values = {}, uint32_t version = 1,
                               uint32_t reserved = 0) {
  std::string out = "LMRA";
  put(out, version);
  put(out, dimension);
  put(out, count);
  put(out, metric);
  put(out, reserved);
  for (uint64_t id : ids) put(out, id);
  for (float value : values) put(out, value);
  return out;
}

}  // namespace lumora::test
