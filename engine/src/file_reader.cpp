#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  return UniqueFd(fd);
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

}  // namespace lumora
