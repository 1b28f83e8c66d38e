// ByteReader: little-endian fixed-width values read from a byte range.
//
// The reader never looks past the end of its range; callers ask has(n)
// before take(). Values are copied out with memcpy, so the range needs no
// alignment. Both graph file decoders run on the host's little-endian order.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace lumora {

static_assert(std::endian::native == std::endian::little,
              "the file decoders copy little-endian values directly");

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }
  bool has(size_t size) const { return remaining() >= size; }

  // Precondition: has(sizeof(T)).
  template <typename T>
  T take() {
    T value;
    std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return value;
  }

  // The next `size` bytes; precondition: has(size).
  const uint8_t* take_bytes(size_t size) {
    const uint8_t* start = bytes_.data() + offset_;
    offset_ += size;
    return start;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace lumora
