// Which of the engine's file kinds a file's first bytes announce, so that an
// error can say a store was given to the graph loader, or a graph to the
// store reader. Both current formats begin with "LMRA" and differ in the
// version that follows (store_format.h: 1, approx/graph_format.h: 2); the
// legacy graph record begins with "HNSW". Nothing here validates a file.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace lumora {

enum class FileFormat { kUnknown, kStore, kGraph, kLegacyGraph };

// The format the first bytes of a file (8 are enough) announce.
FileFormat file_format_of(std::span<const std::byte> head);

// The format the regular file at `path` announces. Anything else (a FIFO or
// device is never read twice) and a file that cannot be read give kUnknown.
FileFormat file_format_at(const std::string& path);

}  // namespace lumora
