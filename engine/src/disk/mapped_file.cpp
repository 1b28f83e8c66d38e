#include "disk/mapped_file.h"

#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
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

Result<MappedFile> MappedFile::read_stream(const UniqueFd& fd, std::span<const std::byte> prefix,
                                           uint64_t length, bool* more) {
  if (!fits_mapping(length)) {
    return mmap_failure(SystemError::custom("memory map length overflows isize"));
  }
  *more = false;
  if (length == 0) return MappedFile(nullptr, 0, 0);
  // Pages are only committed as the stream fills them.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) return mmap_failure(SystemError::from_errno(errno));
  auto* bytes = static_cast<std::byte*>(address);
  MappedFile view(bytes, 0, length);
  std::memcpy(bytes, prefix.data(), prefix.size());
  Result<size_t> got = read_fully(fd, bytes + prefix.size(), length - prefix.size(), "read");
  if (!got) return fail(std::move(got.error()));
  view.size_ = prefix.size() + *got;
  if (view.size_ == length) {
    std::byte probe;  // one byte past the length tells whether the stream goes on
    Result<size_t> extra = read_fully(fd, &probe, 1, "read");
    if (!extra) return fail(std::move(extra.error()));
    *more = *extra != 0;
  }
  (void)::mprotect(address, length, PROT_READ);  // best effort: nobody writes it anyway
  return view;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), reserved_);
}

}  // namespace lumora
