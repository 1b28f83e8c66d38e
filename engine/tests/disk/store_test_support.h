// Crafting store files byte by byte, for the disk store tests (whole-file
// reads and writes come from support/byte_files.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coding.h"
#include "engine_error.h"
#include "support/byte_files.h"
#include "test_support.h"

namespace lumora::test {

using lumora::put_fixed;

// A store file with the given header fields followed by `ids` and `values`.
inline std::string store_bytes(uint64_t dimension, uint64_t count, uint32_t metric,
                               const std::vector<uint64_t>& ids = {},
                               const std::vector<float>& values = {}, uint32_t version = 1,
                               uint32_t reserved = 0) {
  std::string out = "LMRA";
  put_fixed(out, version);
  put_fixed(out, dimension);
  put_fixed(out, count);
  put_fixed(out, metric);
  put_fixed(out, reserved);
  for (uint64_t id : ids) put_fixed(out, id);
  for (float value : values) put_fixed(out, value);
  return out;
}

}  // namespace lumora::test
