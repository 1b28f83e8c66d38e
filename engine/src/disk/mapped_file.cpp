#include "disk/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace lumora {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_for_reading(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // forever; this way it opens at once and fails validation as an empty
  // file. Regular files ignore the flag, and nothing here calls read().
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(EngineError::from_io("open", SystemError::from_errno(errno)));
  return UniqueFd(fd);
}

Result<MappedFile> MappedFile::map(const UniqueFd& fd) {
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    return fail(EngineError::from_io("mmap", SystemError::from_errno(errno)));
  }
  // A mapping length must fit a signed 64-bit size. Linux's off_t already
  // guarantees it; the test states the limit where the length is taken.
  const auto length = static_cast<uint64_t>(status.st_size);
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return fail(
        EngineError::from_io("mmap", SystemError::custom("memory map length overflows isize")));
  }
  if (length == 0) return MappedFile(nullptr, 0);  // mmap refuses a zero length
  // The whole file is read once by validation right after this, so the pages
  // are faulted in up front rather than one fault at a time.
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (address == MAP_FAILED) {
    return fail(EngineError::from_io("mmap", SystemError::from_errno(errno)));
  }
  return MappedFile(static_cast<const std::byte*>(address), length);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace lumora
