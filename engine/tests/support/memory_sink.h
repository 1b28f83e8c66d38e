// A byte sink that keeps everything written to it, for encoders under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "atomic_file.h"

namespace lumora::test {

class MemorySink final : public ByteSink {
 public:
  std::expected<void, SystemError> write(const void* data, size_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size > 0) out.insert(out.end(), bytes, bytes + size);
    return {};
  }
  std::vector<uint8_t> out;
};

}  // namespace lumora::test
