#include "mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <limits>

namespace lumora {

namespace {

std::unexpected<EngineError> mmap_failure(SystemError error) {
  return fail(EngineError::from_io("mmap", std::move(error)));
}

// A mapping length must fit a signed 64-bit size. Linux's off_t already
// guarantees it for files; the test states the limit where the length is
// taken.
bool fits_mapping(uint64_t length) {
  return length <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

}  // namespace

Result<MappedFile> MappedFile::map(const UniqueFd& fd, uint64_t length) {
  if (!fits_mapping(length)) {
    return mmap_failure(SystemError::custom("memory map length overflows isize"));
  }
  if (length == 0) return MappedFile(nullptr, 0, 0);  // mmap refuses a zero length
  // The whole file is read once by validation right after this, so the pages
  // are faulted in up front rather than one fault at a time.
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (address == MAP_FAILED) return mmap_failure(SystemError::from_errno(errno));
  return MappedFile(static_cast<const std::byte*>(address), length, length);
}

MappedFile MappedFile::hold(StreamBytes stream) {
  const std::span<const std::byte> bytes = stream.bytes();
  MappedFile view(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0);
  view.held_ = std::move(stream);  // the buffer does not move with its owner
  return view;
}

MappedFile::~MappedFile() {
  if (reserved_ != 0) ::munmap(const_cast<std::byte*>(data_), reserved_);
}

}  // namespace lumora
