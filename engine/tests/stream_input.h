// A pipe standing in for a FIFO or device: readers open it by path
// (/proc/self/fd/N), as they would open a FIFO.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lumora::test {

class PipeInput {
 public:
  // Holds `bytes` (less than the pipe's 64 KiB). With `endless` the write
  // end stays open and the pipe is topped up with zeros until full, so a
  // reader never sees its end; otherwise the write end is closed.
  PipeInput(const std::vector<uint8_t>& bytes, bool endless) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_end_ = ends[0];
    write_end_ = ends[1];
    EXPECT_EQ(::write(write_end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (endless) {
      const std::vector<uint8_t> zeros(4096, 0);
      while (::write(write_end_, zeros.data(), zeros.size()) > 0) {
      }
    } else {
      ::close(std::exchange(write_end_, -1));
    }
  }
  ~PipeInput() {
    ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(read_end_); }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

}  // namespace lumora::test
