/*
 * Tells a file's kind from its first eight bytes: file_format_at reads them from a regular file
 * and file_format_of matches them, any failure on the way becoming kUnknown rather than an error.
 */
#include "file_format.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "coding.h"
#include "file_reader.h"

namespace lumora {

FileFormat file_format_of(std::span<const std::byte> head) {
  if (head.size() < 8) return FileFormat::kUnknown;
  if (std::memcmp(head.data(), "HNSW", 4) == 0) return FileFormat::kLegacyGraph;
  if (std::memcmp(head.data(), "LMRA", 4) != 0) return FileFormat::kUnknown;
  switch (decode_fixed<uint32_t>(head.data() + 4)) {
    case 1: return FileFormat::kStore;
    case 2: return FileFormat::kGraph;
    default: return FileFormat::kUnknown;
  }
}

FileFormat file_format_at(const std::string& path) {
  // Looked at before opening: opening a FIFO again could release a writer
  // waiting for a reader, only to close on it.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return FileFormat::kUnknown;
  Result<UniqueFd> fd = open_for_reading(path, "read");
  if (!fd) return FileFormat::kUnknown;
  Result<FileKind> kind = kind_of(*fd, "read");
  // Asked again of the open descriptor, since the path may have come to name something else after
  // the stat.
  if (!kind || !kind->regular) return FileFormat::kUnknown;
  std::array<std::byte, 8> head;
  Result<size_t> got = read_fully(*fd, head.data(), head.size(), "read");
  if (!got) return FileFormat::kUnknown;
  // `head` is uninitialised past the bytes that arrived, so only those are passed on; a 5-byte
  // file then fails the length test.
  return file_format_of(std::span<const std::byte>(head).first(*got));
}

}  // namespace lumora
