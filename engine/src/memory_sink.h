// ByteSinks over memory, so a file's bytes can be encoded without a file:
// one that only counts them, and one that fills a buffer of the size counted.
// A caller that cannot hold the index's lock across both passes (the
// binding allocates the buffer in between) checks `exact()` and encodes
// again when the index changed size meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "atomic_file.h"
#include "engine_error.h"

namespace lumora {

class CountingSink final : public ByteSink {
 public:
  std::expected<void, SystemError> write(const void*, size_t size) override {
    count_ += size;
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Fills `out` front to back. A write that does not fit fails, which ends the
// encoding; the caller then tells an index grown meanwhile by overflowed().
class SpanSink final : public ByteSink {
 public:
  explicit SpanSink(std::span<std::byte> out) : out_(out) {}

  std::expected<void, SystemError> write(const void* data, size_t size) override {
    if (size > out_.size() - used_) {
      overflowed_ = true;
      return std::unexpected(SystemError::custom("encoding longer than its buffer"));
    }
    if (size != 0) std::memcpy(out_.data() + used_, data, size);
    used_ += size;
    return {};
  }
  // Whether the encoding filled the buffer exactly.
  bool exact() const { return !overflowed_ && used_ == out_.size(); }
  bool overflowed() const { return overflowed_; }

 private:
  std::span<std::byte> out_;
  size_t used_ = 0;
  bool overflowed_ = false;
};

}  // namespace lumora
