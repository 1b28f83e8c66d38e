// Graph load and save: the graph file (graph_format.h) and the legacy
// record (legacy_record.h) meet in one record, GraphRecord, and one complete
// validation, so nothing of a file that fails any check reaches an index.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "approx/graph_format.h"
#include "approx/hnsw_index.h"
#include "engine_error.h"

namespace lumora {

// Cross-field checks of a decoded record, in a fixed order; the first
// failing rule gives the CorruptFile message.
Status validate_graph_record(const GraphRecord& record);

// Decodes a complete file by its magic ("LMRA" or "HNSW") and validates the
// record, ready for HnswIndex::from_record. A valid record whose index would
// need far more memory than the file's size (one long layer-0 list among
// many short ones) fails as "graph allocation failed".
// The reader form takes the bytes the reader holds, as read_graph does.
Result<GraphRecord> decode_graph_file(std::span<const uint8_t> file);
Result<GraphRecord> decode_graph_file(ByteReader& file);

// Reads the file at `path` (I/O failures labelled "read"), decodes,
// validates and builds a new index. A regular file is decoded as it is read,
// through a small buffer (file_window.h), up to the size it had when opened.
// A FIFO or device is read whole first, header first and no further than
// the largest valid file with that header (plus one byte), so inputs that
// never end fail fast.
Result<std::unique_ptr<HnswIndex>> load_graph(const std::string& path);

// Writes `index` to `path` as a graph file through the atomic file
// replacement, holding the index's graph lock shared for the whole save.
Status save_graph(const HnswIndex& index, const std::string& path);

// The graph file's bytes into `sink`, under one shared hold of the graph
// lock.
std::expected<void, SystemError> encode_graph(const HnswIndex& index, ByteSink& sink);
// A new index from a whole graph file held in memory, decoded and validated
// as load_graph does a regular file, with the same messages.
Result<std::unique_ptr<HnswIndex>> graph_from_bytes(std::span<const uint8_t> file);

}  // namespace lumora
