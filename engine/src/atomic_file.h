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
// "create", "write", "flush", "sync" or "rename"; a path holding a NUL byte
// fails at "create" before anything is touched. The new file keeps the
// permission bits (and, where the process may, the owner) of the file it
// replaces; a new destination gets 0666 less the process's umask.
Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce);

// The file operations the replacement performs. Every method defaults to the
// POSIX call; tests override single methods to make one step fail.
class FileOperations {
 public:
  // What the new file takes over: permission bits, and the owner when
  // `keep_owner` is set.
  struct Attributes {
    uint32_t mode = 0;
    bool keep_owner = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
  };

  virtual ~FileOperations() = default;
  // Opens `path` write-only with mode 0600, created if absent and truncated
  // if present. Never follows a symbolic link at `path`: the temporary name
  // is predictable, and a planted link would redirect the truncating write.
  virtual std::expected<int, SystemError> create(const std::string& path);
  // The attributes of the regular file at `destination`, or, when there is
  // none, mode 0666 less the process's umask and no owner.
  virtual Attributes attributes_for(const std::string& destination);
  // Gives the open file `attributes`. A refused change of owner (EPERM) is
  // not a failure: the file then belongs to the process.
  virtual std::expected<void, SystemError> apply(int fd, const Attributes& attributes);
  // One write call: the number of bytes accepted (possibly 0) or the error,
  // EINTR included (the caller retries it).
  virtual std::expected<size_t, SystemError> write(int fd, const void* data, size_t size);
  virtual std::expected<void, SystemError> sync(int fd);
  virtual void close(int fd);
  virtual std::expected<void, SystemError> rename(const std::string& from,
                                                  const std::string& to);
  // Deletes `path`, ignoring every error.
  virtual void remove(const std::string& path);
  // Makes a completed rename inside `directory` durable. Its failure is not
  // reported to the caller of the replacement (see there).
  virtual std::expected<void, SystemError> sync_directory(const std::string& directory);
};

// The same procedure over explicit file operations.
Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce, FileOperations& operations);

// The temporary path for `destination`: its last component replaced by
// "." + last component + "." + pid + "." + sequence + ".tmp", or, when the
// destination has no last component (a root, ".", or ending in ".."), that
// name built on "lumora" and appended as a new last component. When that
// name would be longer than NAME_MAX (255 bytes), the part taken from the
// destination's name is cut to fit, so every name the file system accepts
// can be saved; the pid and sequence still keep it unique.
std::string temporary_path(const std::string& destination, uint64_t pid, uint64_t sequence);

}  // namespace lumora
