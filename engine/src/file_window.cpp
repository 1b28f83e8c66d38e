#include "file_window.h"

#include <algorithm>
#include <cstring>

namespace lumora {

void FileWindow::make_room(std::span<const uint8_t> unread, size_t capacity) {
  if (capacity <= capacity_) {
    // `unread` lies in the buffer already: move it to the front.
    if (!unread.empty()) std::memmove(buffer_.get(), unread.data(), unread.size());
    return;
  }
  auto larger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (!unread.empty()) std::memcpy(larger.get(), unread.data(), unread.size());
  buffer_ = std::move(larger);
  capacity_ = capacity;
}

void FileWindow::end_here(EngineError error) {
  if (!error_) error_ = std::move(error);
  end_ = position_;
}

ByteSource::Window FileWindow::refill(std::span<const uint8_t> unread, size_t size) {
  const uint64_t left = end_ > position_ ? end_ - position_ : 0;
  const size_t doubled = capacity_ == 0 ? kFirstBuffer : 2 * capacity_;
  // Never larger than the rest of the input, nor smaller than the request.
  const uint64_t rest = unread.size() + left;
  const size_t capacity = static_cast<size_t>(
      std::max<uint64_t>(size, std::min<uint64_t>(rest, std::min(steady_, doubled))));
  make_room(unread, std::max(capacity, capacity_));
  const size_t kept = unread.size();
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity_ - kept, left));
  Result<size_t> got = read_fully(fd_, buffer_.get() + kept, wanted, "read");
  if (!got) {
    end_here(std::move(got.error()));
    return {.bytes = {buffer_.get(), kept}, .beyond = 0};
  }
  position_ += *got;
  if (*got < wanted) {  // the file shrank since it was opened
    end_ = position_;
    return {.bytes = {buffer_.get(), kept + *got}, .beyond = 0};
  }
  return {.bytes = {buffer_.get(), kept + *got}, .beyond = left - *got};
}

std::optional<std::span<const uint8_t>> FileWindow::take_tail(size_t size) {
  const uint64_t at = end_ - size;
  tail_.resize(size);
  Result<size_t> got = read_fully_at(fd_, tail_.data(), size, at, "read");
  if (!got) {
    end_here(std::move(got.error()));
    return std::nullopt;
  }
  if (*got < size) {  // the file shrank since it was opened
    end_ = position_;
    return std::nullopt;
  }
  end_ = at;
  return std::span<const uint8_t>(tail_);
}

}  // namespace lumora
