#include "store_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "file_reader.h"

namespace lumora {

namespace {

// A regular file is mapped whole once its size agrees with the header.
Result<MappedFile> map_regular(const UniqueFd& fd, uint64_t size, const StoreLayout& layout) {
  if (Status length = check_store_length(layout, size); !length) {
    return fail(std::move(length.error()));
  }
  return MappedFile::map(fd, size);
}

// A stream (FIFO, device) has no size to trust: it is read no further than
// the header declares, plus one byte that would show it running on.
Result<MappedFile> read_stream(const UniqueFd& fd, std::span<const std::byte> header,
                               const StoreLayout& layout) {
  Result<StreamBytes> bytes = read_bounded_stream(fd, header, layout.file_length());
  if (!bytes) return fail(std::move(bytes.error()));
  if (Status length = check_store_length(layout, bytes->bytes().size()); !length) {
    return fail(std::move(length.error()));
  }
  return MappedFile::hold(std::move(*bytes));
}

// The last check before the ids: every stored value of a file whose header
// and length passed, taking each row's cosine norm for a COSINE store.
Result<StoreFile> checked_values(MappedFile bytes, const StoreLayout& layout) {
  StoreFile file{std::move(bytes), layout, {}};
  float* norms = nullptr;
  if (layout.metric == Metric::kCosine) {
    // At most one float per 4 stored bytes: the file holds every row.
    file.cosine_norms.resize(layout.count);
    norms = file.cosine_norms.data();
  }
  if (Status values = check_store_values(layout, file.bytes.bytes(), norms); !values) {
    return fail(std::move(values.error()));
  }
  return file;
}

// Brings the file's bytes in header first, so a bad header costs 32 bytes
// read, then checks every stored value.
Result<StoreFile> bring_in(const UniqueFd& fd, const FileKind& kind) {
  std::array<std::byte, kStoreHeaderSize> header;
  Result<size_t> got = read_fully(fd, header.data(), header.size(), "read");
  if (!got) return fail(std::move(got.error()));
  Result<StoreLayout> layout = read_store_header(std::span(header).first(*got));
  if (!layout) return fail(std::move(layout.error()));
  Result<MappedFile> bytes =
      kind.regular ? map_regular(fd, kind.size, *layout) : read_stream(fd, header, *layout);
  if (!bytes) return fail(std::move(bytes.error()));
  return checked_values(std::move(*bytes), *layout);
}

}  // namespace

Result<StoreFile> read_store_file(const std::string& path) {
  // The descriptor is only needed to bring the file's bytes in; it is closed
  // when this function returns, whatever the outcome.
  Result<UniqueFd> fd = open_for_reading(path, "open");
  if (!fd) return fail(std::move(fd.error()));
  Result<FileKind> kind = kind_of(*fd, "mmap");
  if (!kind) return fail(std::move(kind.error()));
  // Opening a directory for reading succeeds; it is refused here, as an
  // open failure.
  if (kind->directory) return fail(EngineError::from_io("open", SystemError::from_errno(EISDIR)));
  return bring_in(*fd, *kind);
}

Result<StoreFile> read_store_bytes(std::span<const std::byte> bytes) {
  Result<StoreLayout> layout =
      read_store_header(bytes.first(std::min(bytes.size(), kStoreHeaderSize)));
  if (!layout) return fail(std::move(layout.error()));
  if (Status length = check_store_length(*layout, bytes.size()); !length) {
    return fail(std::move(length.error()));
  }
  const bool aligned = reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint64_t) == 0;
  return checked_values(aligned ? MappedFile::borrow(bytes)
                                : MappedFile::hold(StreamBytes::copy_of(bytes)),
                        *layout);
}

Status index_store_ids(const StoreFile& file, IdMap<uint64_t>& rows) {
  // Sized once up front: the count is bounded by the validated file length.
  rows.reserve(file.layout.count);
  return enter_store_ids(file, [&rows](uint64_t id, uint64_t row) { return rows.insert(id, row); });
}

}  // namespace lumora
