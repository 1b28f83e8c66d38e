// Atomic file replacement: the one way this system writes a file.
//
// The content goes to a fresh temporary file beside the destination, is
// flushed and synced to stable storage, and then renamed over the
// destination. Readers see the old complete file or the new complete file;
// any failure leaves the destination untouched and removes the temporary.
#pragma once

#include <cstddef>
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

}  // namespace lumora
