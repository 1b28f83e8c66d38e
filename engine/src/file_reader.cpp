#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "huge_pages.h"
#include "saturating.h"

namespace lumora {

namespace {

std::unexpected<EngineError> io_failure(const char* operation) {
  return fail(EngineError::from_io(operation, SystemError::from_errno(errno)));
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_for_reading(const std::string& path, const char* operation) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // forever. Regular files ignore the flag.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(operation);
  UniqueFd owned(fd);
  // Reads must wait for a writer still at work: a nonblocking read of a
  // pipe that is momentarily empty fails with EAGAIN.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return io_failure(operation);
  return owned;
}

Result<FileKind> kind_of(const UniqueFd& fd, const char* operation) {
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return io_failure(operation);
  return FileKind{.regular = S_ISREG(status.st_mode) != 0,
                  .directory = S_ISDIR(status.st_mode) != 0,
                  .size = static_cast<uint64_t>(status.st_size)};
}

namespace {

// Repeats `read_some(dst, size, done)` (a read() or pread()) until `size`
// bytes have arrived or the file ends, retrying interruptions.
template <typename ReadSome>
Result<size_t> read_until_full(void* dst, size_t size, const char* operation, ReadSome read_some) {
  auto* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read_some(out + done, size - done, done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure(operation);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace

Result<size_t> read_fully(const UniqueFd& fd, void* dst, size_t size, const char* operation) {
  return read_until_full(dst, size, operation, [&](uint8_t* out, size_t wanted, size_t) {
    return ::read(fd.get(), out, wanted);
  });
}

Result<size_t> read_fully_at(const UniqueFd& fd, void* dst, size_t size, uint64_t offset,
                             const char* operation) {
  return read_until_full(dst, size, operation, [&](uint8_t* out, size_t wanted, size_t done) {
    return ::pread(fd.get(), out, wanted, static_cast<off_t>(offset + done));
  });
}

namespace {

// Where the buffer for a stream starts, when the header allows more.
constexpr size_t kStreamChunk = size_t{1} << 16;

}  // namespace

void StreamBytes::grow(size_t capacity) {
  auto larger = std::make_unique_for_overwrite<std::byte[]>(capacity);
  advise_huge_pages(larger.get(), capacity);
  if (size_ != 0) std::memcpy(larger.get(), data_.get(), size_);
  data_ = std::move(larger);
  capacity_ = capacity;
}

StreamBytes StreamBytes::copy_of(std::span<const std::byte> bytes) {
  StreamBytes copy;
  copy.grow(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.data_.get(), bytes.data(), bytes.size());
  copy.size_ = bytes.size();
  return copy;
}

Result<StreamBytes> read_bounded_stream(const UniqueFd& fd, std::span<const std::byte> prefix,
                                        uint64_t limit) {
  const uint64_t wanted = saturating_add(std::max<uint64_t>(limit, prefix.size()), 1);
  StreamBytes stream;
  stream.grow(std::max<uint64_t>(std::min<uint64_t>(wanted, kStreamChunk), prefix.size()));
  if (!prefix.empty()) std::memcpy(stream.data_.get(), prefix.data(), prefix.size());
  stream.size_ = prefix.size();
  while (stream.size_ < wanted) {
    if (stream.size_ == stream.capacity_) {
      stream.grow(std::min<uint64_t>(wanted, 2 * stream.capacity_));
    }
    const size_t room = stream.capacity_ - stream.size_;
    Result<size_t> got = read_fully(fd, stream.data_.get() + stream.size_, room, "read");
    if (!got) return fail(std::move(got.error()));
    stream.size_ += *got;
    if (*got < room) break;  // the end of the stream
  }
  return stream;
}

}  // namespace lumora
