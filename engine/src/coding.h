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
//   ByteReader             a cursor over a byte span, or over a ByteSource a
//                          window at a time, that never reads past its range
//   UninitializedAllocator a vector allocator whose resize leaves new values
//                          unset, for buffers a decoder overwrites at once
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <memory>
#include <new>
#include <optional>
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

// Where a ByteReader's bytes come from when they are not all in memory: a
// source hands the reader a window of its input at a time.
class ByteSource {
 public:
  // A window: `bytes` in memory, then `beyond` more bytes still in the input.
  struct Window {
    std::span<const uint8_t> bytes;
    uint64_t beyond = 0;
  };

  // Returns the next window, which starts with `unread` (the unread end of
  // the current window, which the call may move) and holds at least `size`
  // bytes, or, when the input ends sooner than it promised, all that is
  // left with `beyond` 0. Precondition: size <= unread.size() + beyond.
  virtual Window refill(std::span<const uint8_t> unread, size_t size) = 0;

  // Cuts the last `size` bytes (precondition: no more than remain) off the
  // input and returns them, valid for the source's life; empty when the
  // input ended before them.
  virtual std::optional<std::span<const uint8_t>> take_tail(size_t size) = 0;

 protected:
  ~ByteSource() = default;
};

// Reads fixed-width values from the front of a byte range: a span, or a
// ByteSource taken a window at a time. Callers ask has(n) before taking n
// bytes; the reader never looks past its range. A span taken from the
// reader stays valid until the next call to has().
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit ByteReader(ByteSource& source) : source_(&source) { next_window(0); }

  // The bytes left to take. A source that ends early lowers it when that
  // comes to light.
  uint64_t remaining() const { return bytes_.size() - offset_ + beyond_; }
  // Whether the next `size` bytes can be taken; false when fewer remain.
  bool has(size_t size) { return size <= bytes_.size() - offset_ || refill(size); }

  // Precondition: has(sizeof(T)).
  template <FixedWidth T>
  T take() {
    const T value = decode_fixed<T>(bytes_.data() + offset_);
    offset_ += sizeof(T);
    return value;
  }

  // The next `size` bytes, without taking them; precondition: has(size).
  std::span<const uint8_t> peek(size_t size) const { return bytes_.subspan(offset_, size); }

  // The next `size` bytes; precondition: has(size).
  std::span<const uint8_t> take_bytes(size_t size) {
    const auto taken = bytes_.subspan(offset_, size);
    offset_ += size;
    return taken;
  }

  // Copies the next `size` bytes to `dst` a window at a time, so a long
  // run never needs a window of its own size; false when the input ends
  // first.
  bool copy_to(void* dst, size_t size) {
    auto* out = static_cast<uint8_t*>(dst);
    while (true) {
      const size_t here = std::min(size, bytes_.size() - offset_);
      if (here != 0) std::memcpy(out, take_bytes(here).data(), here);
      out += here;
      size -= here;
      if (size == 0) return true;
      if (!has(1)) return false;
    }
  }

  // Removes the last `size` bytes from the range and returns them; empty
  // when a source ended before them. Precondition: size <= remaining().
  std::optional<std::span<const uint8_t>> take_tail(size_t size) {
    if (beyond_ == 0) {  // a span, or a source whose whole rest is here
      bytes_ = bytes_.first(bytes_.size() - size);
      return std::span<const uint8_t>(bytes_.data() + bytes_.size(), size);
    }
    auto tail = source_->take_tail(size);
    const uint64_t cut_beyond = std::min<uint64_t>(size, beyond_);
    beyond_ -= cut_beyond;
    bytes_ = bytes_.first(bytes_.size() - static_cast<size_t>(size - cut_beyond));
    return tail;
  }

  // Replaces `out` with the next `count` values; false when the input ends
  // first. The caller reserved `out` if the resize may fail.
  template <FixedWidth T, typename Allocator>
  bool take_array(size_t count, std::vector<T, Allocator>& out) {
    out.clear();
    return append_array(count, out);
  }

  // Appends the next `count` values to `out`; as take_array.
  template <FixedWidth T, typename Allocator>
  bool append_array(size_t count, std::vector<T, Allocator>& out) {
    const size_t start = out.size();
    out.resize(start + count);
    // An empty vector may have no storage at all: copy only when non-empty.
    return count == 0 || copy_to(out.data() + start, count * sizeof(T));
  }

 private:
  bool refill(size_t size) {
    if (source_ == nullptr || size > remaining()) return false;
    next_window(size);
    return size <= bytes_.size();
  }
  void next_window(size_t size) {
    const ByteSource::Window window = source_->refill(bytes_.subspan(offset_), size);
    bytes_ = window.bytes;
    offset_ = 0;
    beyond_ = window.beyond;
  }

  std::span<const uint8_t> bytes_;  // the window
  size_t offset_ = 0;               // into the window
  uint64_t beyond_ = 0;             // bytes of the source after the window
  ByteSource* source_ = nullptr;
};

}  // namespace lumora
