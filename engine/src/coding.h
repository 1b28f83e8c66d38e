// Fixed-width little-endian coding: the one place where engine values become
// file bytes and back.
//
// Every file format of the engine (the disk store, the graph file, the legacy
// graph record) stores integers and floats little-endian, without gaps or
// alignment. The host is little-endian too, so a value's bytes are its memory
// image; every copy goes through memcpy, so no byte range needs alignment.
//
//   encode_fixed(dst, v)   writes v's bytes at dst
//   decode_fixed<T>(src)   reads a T from src
//   put_fixed(buffer, v)   appends v's bytes to a std::string or byte vector
//   ByteReader             a cursor over a byte span that never reads past it
//   UninitializedAllocator a vector allocator whose resize leaves new values
//                          unset, for buffers a decoder overwrites at once
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace lumora {

static_assert(std::endian::native == std::endian::little,
              "the file formats are little-endian and are copied to and from memory as they are");

template <typename T>
concept FixedWidth = std::is_arithmetic_v<T>;

template <FixedWidth T>
inline void encode_fixed(void* dst, T value) {
  std::memcpy(dst, &value, sizeof value);
}

template <FixedWidth T>
inline T decode_fixed(const void* src) {
  T value;
  std::memcpy(&value, src, sizeof value);
  return value;
}

// Appends the bytes of `value`; `Buffer` is a std::string or a byte vector.
template <typename Buffer, FixedWidth T>
inline void put_fixed(Buffer& dst, T value) {
  char bytes[sizeof value];
  encode_fixed(bytes, value);
  dst.insert(dst.end(), bytes, bytes + sizeof value);
}

// std::allocator, except that growing a vector by resize() default-
// initialises the new values: for fixed-width types they are left unset
// instead of being zeroed just before a copy overwrites them.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Reads fixed-width values from the front of a byte range. Callers ask
// has(n) before taking n bytes; the reader never looks past its range.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t offset() const { return offset_; }
  size_t remaining() const { return bytes_.size() - offset_; }
  bool has(size_t size) const { return remaining() >= size; }

  // Precondition: has(sizeof(T)).
  template <FixedWidth T>
  T take() {
    const T value = decode_fixed<T>(bytes_.data() + offset_);
    offset_ += sizeof(T);
    return value;
  }

  // The next `size` bytes; precondition: has(size).
  std::span<const uint8_t> take_bytes(size_t size) {
    const auto taken = bytes_.subspan(offset_, size);
    offset_ += size;
    return taken;
  }

  // Replaces `out` with the next `count` values; precondition:
  // has(count * sizeof(T)). The caller reserved `out` if that may fail.
  template <FixedWidth T, typename Allocator>
  void take_array(size_t count, std::vector<T, Allocator>& out) {
    out.resize(count);
    // An empty vector may have no storage at all: copy only when non-empty.
    if (count != 0) {
      std::memcpy(out.data(), take_bytes(count * sizeof(T)).data(), count * sizeof(T));
    }
  }

  // Appends the next `count` values to `out`; precondition as take_array.
  template <FixedWidth T, typename Allocator>
  void append_array(size_t count, std::vector<T, Allocator>& out) {
    const size_t start = out.size();
    out.resize(start + count);
    if (count != 0) {
      std::memcpy(out.data() + start, take_bytes(count * sizeof(T)).data(), count * sizeof(T));
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

}  // namespace lumora
