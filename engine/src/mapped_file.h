// Read-only views of whole files: a shared mapping of a regular file, the
// bytes of a stream read into memory of their own, or bytes already in
// memory (a file's bytes handed over by a caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine_error.h"
#include "file_reader.h"

namespace lumora {

// A read-only view of a file's bytes, 8-byte aligned (a mapping starts on a
// page), released when dropped.
class MappedFile {
 public:
  // Maps the first `length` bytes of the regular file behind `fd`, shared
  // with the page cache (so the file must not change while mapped). The view
  // stays valid after the descriptor is closed. A zero length gives an empty
  // view. Failures use the word "mmap".
  static Result<MappedFile> map(const UniqueFd& fd, uint64_t length);

  // The bytes of a stream (FIFO, device) that cannot be mapped, kept in the
  // stream's own buffer.
  static MappedFile hold(StreamBytes stream);
  // Bytes owned elsewhere, which must outlive the view.
  static MappedFile borrow(std::span<const std::byte> bytes) {
    return MappedFile(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0);
  }

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        reserved_(std::exchange(other.reserved_, 0)),
        held_(std::move(other.held_)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, size_t size, size_t reserved)
      : data_(data), size_(size), reserved_(reserved) {}

  const std::byte* data_;  // null for an empty view
  size_t size_;
  size_t reserved_;   // the mapping's length, at least size_; 0 when held or borrowed
  StreamBytes held_;  // held bytes (a stream's, or a copy); empty otherwise
};

}  // namespace lumora
