// FileWindow: a regular file read front to back through one small buffer,
// as the ByteSource of a ByteReader (coding.h).
//
// A decoder that takes its bytes in order then copies values from a buffer
// that stays in cache straight to where they are kept, and no buffer the
// size of the file is ever touched. Every read is a read() into memory this
// process owns, so a file another process changes meanwhile can only show
// different bytes once, or end early: never fault.
//
// The input is the file as its size stood when opened: a file that grows
// is read no further, and one that shrinks ends where its bytes run out,
// which the reader sees as a truncated file. A failed read ends the input
// the same way and is kept for the caller, whose error it should be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "coding.h"
#include "engine_error.h"
#include "file_reader.h"

namespace lumora {

class FileWindow final : public ByteSource {
 public:
  // The steady buffer size. The buffer starts at most kFirstBuffer bytes (a
  // short or foreign file costs little) and doubles up to `buffer` bytes;
  // it grows past that only for a single request larger than itself, which
  // the reader bounds by the bytes left in the file.
  static constexpr size_t kBuffer = size_t{1} << 20;
  static constexpr size_t kFirstBuffer = size_t{1} << 16;

  // Reads the first `size` bytes of `fd`, which outlives the window, from
  // its current offset (the file's start).
  FileWindow(const UniqueFd& fd, uint64_t size, size_t buffer = kBuffer)
      : fd_(fd), end_(size), steady_(buffer) {}

  Window refill(std::span<const uint8_t> unread, size_t size) override;
  std::optional<std::span<const uint8_t>> take_tail(size_t size) override;

  // The first failed read, if any.
  const std::optional<EngineError>& error() const { return error_; }

 private:
  // Makes the buffer at least `capacity` bytes, keeping `unread` at its front.
  void make_room(std::span<const uint8_t> unread, size_t capacity);
  void end_here(EngineError error);

  const UniqueFd& fd_;
  uint64_t position_ = 0;  // the file offset of the next read
  uint64_t end_;           // where the input ends
  size_t steady_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  std::vector<uint8_t> tail_;
  std::optional<EngineError> error_;
};

}  // namespace lumora
