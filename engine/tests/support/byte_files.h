// Whole-file reads and writes for tests and harnesses. A file that cannot be
// read reads as empty; write_all reports whether every byte was written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::test {

std::string read_all(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);

// Creates or truncates the file at `path` and writes `content` to it.
bool write_all(const std::string& path, std::string_view content);
bool write_all(const std::string& path, std::span<const uint8_t> content);

}  // namespace lumora::test
