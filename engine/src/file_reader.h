// Reading files: the owned descriptor, the open every reader uses, reads
// that retry interruptions, and the one bounded read of a stream.
//
// Readers never trust a file's size or type: a path may name a FIFO that
// never ends, a character device such as /dev/zero, or a directory. Each
// reader looks at the type once opened and reads no more than the bytes its
// format's header can justify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "engine_error.h"

namespace lumora {

// Owns a file descriptor; closes it when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` (native path bytes) for reading only. A FIFO opens at once
// even without a writer (it then reads as empty) instead of waiting for one;
// once open, reads wait for a writer that has not finished yet.
// Failures are labelled with `operation` ("open", "read").
Result<UniqueFd> open_for_reading(const std::string& path, const char* operation);

// What fstat says about an open file.
struct FileKind {
  bool regular = false;
  bool directory = false;
  uint64_t size = 0;  // meaningful for regular files only
};
Result<FileKind> kind_of(const UniqueFd& fd, const char* operation);

// Reads until `size` bytes have arrived or the file ends, retrying
// interrupted reads; returns the number of bytes read.
Result<size_t> read_fully(const UniqueFd& fd, void* dst, size_t size, const char* operation);
// The same from file offset `offset`, leaving the file's own offset alone.
Result<size_t> read_fully_at(const UniqueFd& fd, void* dst, size_t size, uint64_t offset,
                             const char* operation);

// A stream's bytes, read whole into one buffer of its own. The buffer
// starts on a 16-byte boundary (operator new[]), so sections of 8-byte
// values can be read in place.
class StreamBytes {
 public:
  // A copy of bytes that came some other way, in a buffer of their own.
  static StreamBytes copy_of(std::span<const std::byte> bytes);

  std::span<const std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  friend Result<StreamBytes> read_bounded_stream(const UniqueFd&, std::span<const std::byte>,
                                                 uint64_t);
  void grow(size_t capacity);

  std::unique_ptr<std::byte[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads a stream (a FIFO, a device such as /dev/zero), whose size nothing
// tells in advance: `prefix` (the bytes already read, the file's header)
// followed by what the stream delivers, no further than `limit` bytes (the
// largest valid file that header allows) plus one byte that shows a stream
// running on past it. So an input that never ends costs bounded time. The
// buffer starts small and doubles as bytes arrive, so memory follows what
// the stream delivers, never what its header merely claims. Failures use
// the word "read".
Result<StreamBytes> read_bounded_stream(const UniqueFd& fd, std::span<const std::byte> prefix,
                                        uint64_t limit);

}  // namespace lumora
