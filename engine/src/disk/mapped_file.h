// Read-only views of whole files: a shared mapping of a regular file, or the
// bytes of a stream read into private memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine_error.h"
#include "file_reader.h"

namespace lumora {

// A read-only view of a file's bytes, page-aligned, released when dropped.
class MappedFile {
 public:
  // Maps the first `length` bytes of the regular file behind `fd`, shared
  // with the page cache (so the file must not change while mapped). The view
  // stays valid after the descriptor is closed. A zero length gives an empty
  // view. Failures use the word "mmap".
  static Result<MappedFile> map(const UniqueFd& fd, uint64_t length);

  // For files that cannot be mapped in full (FIFOs, devices): `prefix` (the
  // bytes already read, no more than `length`) followed by what the stream
  // delivers, at most `length` bytes in all. `*more` tells whether the stream held further
  // bytes. Memory is set aside for `length` bytes only. Failures use the
  // words "mmap" and "read".
  static Result<MappedFile> read_stream(const UniqueFd& fd, std::span<const std::byte> prefix,
                                        uint64_t length, bool* more);

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        reserved_(std::exchange(other.reserved_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, size_t size, size_t reserved)
      : data_(data), size_(size), reserved_(reserved) {}

  const std::byte* data_;  // null for an empty view
  size_t size_;
  size_t reserved_;  // the mapping's length, at least size_
};

}  // namespace lumora
