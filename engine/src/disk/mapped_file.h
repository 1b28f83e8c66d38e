// Read-only shared mappings of whole files, and the descriptor they come from.
#pragma once

#include <cstddef>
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

// Opens `path` (native path bytes) for reading only. Others may keep reading,
// writing, renaming and deleting the file. Failures use the word "open".
Result<UniqueFd> open_for_reading(const std::string& path);

// A read-only view of a whole file, shared with the page cache (so the file
// must not change while mapped). It stays valid after the descriptor it was
// made from is closed, and is unmapped when dropped.
class MappedFile {
 public:
  // Maps the file behind `fd` in full. An empty file gives an empty view.
  // Failures use the word "mmap".
  static Result<MappedFile> map(const UniqueFd& fd);

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}

  const std::byte* data_;  // null for an empty view
  size_t size_;
};

}  // namespace lumora
