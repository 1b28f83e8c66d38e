// Atomic file replacement: the one way this system writes a file.
//
// The content goes to a fresh temporary file beside the destination, is
// flushed and synced to stable storage, and then renamed over the
// destination. Readers see the old complete file or the new complete file;
// any failure leaves the destination untouched and removes the temporary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "engine_error.h"

namespace lumora {

// The buffered file a producer writes the content through.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, SystemError> write(const void* data, size_t size) = 0;
};

using ContentProducer = std::function<std::expected<void, SystemError>(ByteSink&)>;

// Writes `destination` (native path bytes) through a write buffer of
// `buffer_capacity` bytes. Failures carry the step's operation word:
// "create", "write", "flush", "sync" or "rename".
Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce);

// The file operations the replacement performs. Every method defaults to the
// POSIX call; tests override single methods to make one step fail.
class FileOperations {
 public:
  virtual ~FileOperations() = default;
  // Opens `path` write-only, created if absent and truncated if present.
  // Never follows a symbolic link at `path`: the temporary name is
  // predictable, and a planted link would redirect the truncating write.
  virtual std::expected<int, SystemError> create(const std::string& path);
  // One write call: the number of bytes accepted (possibly 0) or the error,
  // EINTR included (the caller retries it).
  virtual std::expected<size_t, SystemError> write(int fd, const void* data, size_t size);
  virtual std::expected<void, SystemError> sync(int fd);
  virtual void close(int fd);
  virtual std::expected<void, SystemError> rename(const std::string& from,
                                                  const std::string& to);
  // Deletes `path`, ignoring every error.
  virtual void remove(const std::string& path);
  // Makes a completed rename inside `directory` durable.
  virtual std::expected<void, SystemError> sync_directory(const std::string& directory);
};

// The same procedure over explicit file operations.
Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce, FileOperations& operations);

// The temporary path for `destination`: its last component replaced by
// "." + last component + "." + pid + "." + sequence + ".tmp", or, when the
// destination has no last component (a root, ".", or ending in ".."), that
// name built on "lumora" and appended as a new last component.
std::string temporary_path(const std::string& destination, uint64_t pid, uint64_t sequence);

}  // namespace lumora
