#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace lumora {

namespace {

// Numbers temporary files; shared by every save of the process, whatever it
// writes, so two saves never share a temporary name.
std::atomic<uint64_t> next_sequence{0};

SystemError last_errno() { return SystemError::from_errno(errno); }

// The longest name one path component may have.
constexpr size_t kMaxNameLength = NAME_MAX;

// The process's umask, read without changing it. umask(2) reports the mask
// only by replacing it, and a replace-and-restore pair is a race: a file
// another thread creates in between gets the wrong mode. Linux shows the
// mask in /proc/self/status; where that cannot be read, 077 is assumed, so a
// new file is never readable by more users than the real mask allows.
mode_t current_umask() {
  constexpr mode_t kAssumed = 077;
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return kAssumed;
  mode_t mask = kAssumed;
  char line[128];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// The destination split at its last component, the way path libraries see
// it: trailing separators and "." components name nothing, and "..", a root
// or an empty path has no last component at all.
struct LastComponent {
  std::string parent;  // everything before the component, separator included
  std::string name;    // empty when there is no last component
};

LastComponent split_last_component(const std::string& path) {
  size_t end = path.size();
  for (;;) {
    while (end > 1 && path[end - 1] == '/') --end;
    if (end >= 2 && path[end - 1] == '.' && path[end - 2] == '/') {
      --end;
      continue;
    }
    break;
  }
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(start, end - start);
  if (name == "." || name == "..") name.clear();
  return {path.substr(0, start), std::move(name)};
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Deletes the temporary file unless the rename has made it the destination.
class TemporaryFileGuard {
 public:
  TemporaryFileGuard(FileOperations& operations, std::string path)
      : operations_(operations), path_(std::move(path)) {}
  ~TemporaryFileGuard() {
    if (!committed_) operations_.remove(path_);
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

  const std::string& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  FileOperations& operations_;
  std::string path_;
  bool committed_ = false;
};

// Closes the descriptor when the procedure leaves early; close() hands it
// over for the regular close before the rename.
class OpenFile {
 public:
  OpenFile(FileOperations& operations, int fd) : operations_(operations), fd_(fd) {}
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) operations_.close(fd_);
    fd_ = -1;
  }

 private:
  FileOperations& operations_;
  int fd_;
};

// The write buffer in front of the temporary file. It keeps its first
// failure: later writes return it without touching the file, so a producer
// that ignored an error cannot turn a short file into a success.
class BufferedFile final : public ByteSink {
 public:
  BufferedFile(FileOperations& operations, int fd, size_t capacity)
      : operations_(operations),
        fd_(fd),
        capacity_(capacity),
        buffer_(std::make_unique_for_overwrite<char[]>(capacity)) {}

  std::expected<void, SystemError> write(const void* data, size_t size) override {
    if (failure_) return std::unexpected(*failure_);
    auto written = buffered_write(static_cast<const char*>(data), size);
    if (!written) failure_ = written.error();
    return written;
  }

  // Empties the buffer into the file.
  std::expected<void, SystemError> flush() {
    if (failure_) return std::unexpected(*failure_);
    return empty_buffer();
  }

  const std::optional<SystemError>& failure() const { return failure_; }

 private:
  std::expected<void, SystemError> buffered_write(const char* data, size_t size) {
    // An empty piece (an empty collection's rows) may come with a null
    // pointer, which memcpy must never see.
    if (size == 0) return {};
    if (size > capacity_ - used_) {
      if (auto emptied = empty_buffer(); !emptied) return emptied;
    }
    if (size > capacity_) return write_fully(data, size, "failed to write whole buffer");
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
    return {};
  }

  std::expected<void, SystemError> empty_buffer() {
    auto written = write_fully(buffer_.get(), used_, "failed to write the buffered data");
    // Whatever reached the file is gone from the buffer; after a failure the
    // buffer is never used again.
    used_ = 0;
    return written;
  }

  // Retries interrupted and partial writes; a write that accepts nothing is
  // a failure carrying `zero_text`.
  std::expected<void, SystemError> write_fully(const char* data, size_t size,
                                               const char* zero_text) {
    while (size > 0) {
      auto accepted = operations_.write(fd_, data, size);
      if (!accepted) {
        if (accepted.error().code == EINTR) continue;
        return std::unexpected(accepted.error());
      }
      if (*accepted == 0) return std::unexpected(SystemError::custom(zero_text));
      data += *accepted;
      size -= *accepted;
    }
    return {};
  }

  FileOperations& operations_;
  int fd_;
  size_t capacity_;
  size_t used_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::optional<SystemError> failure_;
};

}  // namespace

std::expected<int, SystemError> FileOperations::create(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_errno());
  return fd;
}

FileOperations::Attributes FileOperations::attributes_for(const std::string& destination) {
  struct stat status;
  if (::stat(destination.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return {status.st_mode & 07777, true, status.st_uid, status.st_gid};
  }
  return {0666 & ~current_umask(), false, 0, 0};
}

std::expected<void, SystemError> FileOperations::apply(int fd, const Attributes& attributes) {
  // The owner first: a change of owner clears set-id bits the mode restores.
  if (attributes.keep_owner && ::fchown(fd, attributes.uid, attributes.gid) != 0 &&
      errno != EPERM) {
    return std::unexpected(last_errno());
  }
  if (::fchmod(fd, attributes.mode) != 0) return std::unexpected(last_errno());
  return {};
}

std::expected<size_t, SystemError> FileOperations::write(int fd, const void* data,
                                                         size_t size) {
  const ssize_t accepted = ::write(fd, data, size);
  if (accepted < 0) return std::unexpected(last_errno());
  return static_cast<size_t>(accepted);
}

std::expected<void, SystemError> FileOperations::sync(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_errno());
  return {};
}

void FileOperations::close(int fd) {
  // The content is already on stable storage when the procedure closes the
  // file, so a late close error cannot lose it.
  ::close(fd);
}

std::expected<void, SystemError> FileOperations::rename(const std::string& from,
                                                        const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_errno());
  return {};
}

void FileOperations::remove(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, SystemError> FileOperations::sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory we may write but not read cannot be opened for the sync;
  // the rename itself has succeeded, so that is no reason to fail the save.
  if (fd < 0) return {};
  std::expected<void, SystemError> result;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP) {
    result = std::unexpected(last_errno());
  }
  ::close(fd);
  return result;
}

std::string temporary_path(const std::string& destination, uint64_t pid, uint64_t sequence) {
  const LastComponent split = split_last_component(destination);
  const std::string suffix = "." + std::to_string(pid) + "." + std::to_string(sequence) + ".tmp";
  if (!split.name.empty()) {
    // The suffix is at most 46 bytes, so at least 208 of the name remain.
    const size_t room = kMaxNameLength - 1 - suffix.size();
    return split.parent + "." + split.name.substr(0, room) + suffix;
  }
  std::string path = destination;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + ".lumora" + suffix;
}

Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce, FileOperations& operations) {
  // The system would cut the path at the NUL and write some other file.
  if (destination.find('\0') != std::string::npos) {
    return fail(EngineError::from_io("create", SystemError::from_errno(EINVAL)));
  }
  const FileOperations::Attributes attributes = operations.attributes_for(destination);
  const uint64_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
  TemporaryFileGuard guard(operations,
                           temporary_path(destination, static_cast<uint64_t>(::getpid()),
                                          sequence));

  auto created = operations.create(guard.path());
  if (!created) return fail(EngineError::from_io("create", created.error()));
  OpenFile file(operations, *created);
  // Created 0600 and given the destination's mode before any byte is
  // written: the partial file is never open to more users than the result.
  if (auto applied = operations.apply(file.fd(), attributes); !applied) {
    return fail(EngineError::from_io("create", applied.error()));
  }

  BufferedFile sink(operations, file.fd(), buffer_capacity);
  auto produced = produce(sink);
  if (sink.failure()) return fail(EngineError::from_io("write", *sink.failure()));
  if (!produced) return fail(EngineError::from_io("write", produced.error()));
  if (auto flushed = sink.flush(); !flushed) {
    return fail(EngineError::from_io("flush", flushed.error()));
  }
  if (auto synced = operations.sync(file.fd()); !synced) {
    return fail(EngineError::from_io("sync", synced.error()));
  }
  file.close();
  if (auto renamed = operations.rename(guard.path(), destination); !renamed) {
    return fail(EngineError::from_io("rename", renamed.error()));
  }
  guard.commit();
  // Without this a crash right after the rename may still lose it. Its
  // failure is not reported: the destination already holds the new complete
  // synced file, and a reported failure must mean the destination is
  // unchanged, which it no longer is.
  (void)operations.sync_directory(directory_of(guard.path()));
  return {};
}

Status replace_file_atomically(const std::string& destination, size_t buffer_capacity,
                               const ContentProducer& produce) {
  FileOperations posix;
  return replace_file_atomically(destination, buffer_capacity, produce, posix);
}

}  // namespace lumora
