/*
 * Reads a file through stream-buffer iterators or replaces its content, in binary mode so that no
 * byte is translated; the span overload of write_all only recasts its bytes and forwards to the
 * other.
 */
#include "support/byte_files.h"

#include <fstream>
#include <iterator>

namespace lumora::test {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool write_all(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Flushing pushes out buffered bytes first, so a late write failure still shows in the result.
  return static_cast<bool>(out.flush());
}

bool write_all(const std::string& path, std::span<const uint8_t> content) {
  return write_all(path, std::string_view(reinterpret_cast<const char*>(content.data()),
                                          content.size()));
}

}  // namespace lumora::test
