// Reading files: the owned descriptor, the open every reader uses, and
// reads that retry interruptions.
//
// Readers never trust a file's size or type: a path may name a FIFO that
// never ends, a character device such as /dev/zero, or a directory. Each
// reader looks at the type once opened and reads no more than the bytes its
// format's header can justify.
#pragma once

#include <cstddef>
#include <cstdint>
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
// even without a writer (it then reads as empty) instead of waiting for one.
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

}  // namespace lumora
