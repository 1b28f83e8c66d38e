#include "approx/persistence.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "huge_pages.h"
#include "approx/legacy_record.h"
#include "atomic_file.h"
#include "file_reader.h"
#include "file_window.h"
#include "metric.h"
#include "saturating.h"

namespace lumora {

namespace {

bool product_fits(uint64_t a, uint64_t b) {
  uint64_t product;
  return !__builtin_mul_overflow(a, b, &product);
}

// The header-level rules: parameters, counts, entry point and top layer.
Status check_record_parameters(const GraphRecord& record) {
  if (!record.metric) return fail(corrupt("invalid metric in file"));
  if (record.dim == 0) return fail(corrupt("invalid dim: 0"));
  if (record.dim >= (uint64_t{1} << 62)) {
    return fail(corrupt("corrupted file: dim ", record.dim, " overflows when sized in bytes"));
  }
  if (record.max_elements == 0) return fail(corrupt("invalid max_elements: 0"));
  if (record.max_elements > kMaxSlots) {
    return fail(corrupt("corrupted file: max_elements ", record.max_elements, " exceeds the ",
                        kMaxSlots, " limit"));
  }
  if (record.m < 2) return fail(corrupt("corrupted file: m ", record.m, " is below 2"));
  if (record.ef_construction == 0) return fail(corrupt("corrupted file: ef_construction is 0"));
  if (record.m >= (uint64_t{1} << 63)) {
    return fail(corrupt("corrupted file: m ", record.m, " overflows when doubled"));
  }
  if (record.m_max0 != 2 * record.m || record.m_max != record.m) {
    return fail(corrupt("corrupted file: m_max ", record.m_max, " / m_max0 ", record.m_max0,
                        " disagree with m ", record.m));
  }
  if (record.sized_by_capacity && record.count > record.max_elements) {
    return fail(corrupt("corrupted file: count ", record.count, " exceeds max_elements ",
                        record.max_elements));
  }
  if (!record.sized_by_capacity && record.count > kMaxSlots) {
    return fail(corrupt("corrupted file: count ", record.count, " exceeds the ", kMaxSlots,
                        " element cap"));
  }
  if (record.max_level > kMaxLevel) {
    return fail(
        corrupt("corrupted file: max_level ", record.max_level, " exceeds bound ", kMaxLevel));
  }
  if (record.entry_point) {
    if (*record.entry_point >= record.count) {
      return fail(corrupt("corrupted file: entry point ", *record.entry_point, " >= count ",
                          record.count));
    }
    if (record.max_level < 0) {
      return fail(corrupt("corrupted file: entry point set but max_level < 0"));
    }
  } else if (record.count != 0) {
    return fail(corrupt("corrupted file: count > 0 with no entry point"));
  }
  return {};
}

// id_map against ext_ids: every entry names a slot below count whose
// external id is the entry's id. Each rule visits the entries in the order
// the file lists them (the map's own order depends on its per-process seed),
// so one file always gets one message; each visits all of them before the
// next rule starts. A map derived from the slot records (graph files) meets
// both rules by construction and lists nothing.
Status check_id_map(const GraphRecord& record) {
  for (const uint64_t id : record.id_map_order) {
    const uint64_t slot = *record.id_map.find(id);
    if (slot >= record.count) {
      return fail(corrupt("corrupted file: id_map[", id, "] is ", slot, ", beyond count ",
                          record.count));
    }
  }
  for (const uint64_t id : record.id_map_order) {
    const uint64_t slot = *record.id_map.find(id);
    if (record.ext_ids[slot] != id) {
      return fail(corrupt("corrupted file: id_map[", id, "] is ", slot, ", whose ext_id is ",
                          record.ext_ids[slot]));
    }
  }
  return {};
}

Status check_top_layer(const GraphRecord& record) {
  int32_t highest = -1;
  for (uint64_t slot = 0; slot < record.count; ++slot) {
    highest = std::max(highest, record.levels[slot]);
  }
  const bool agrees =
      highest == record.max_level &&
      (!record.entry_point || record.levels[*record.entry_point] == record.max_level);
  if (!agrees) return fail(corrupt("entry point/max_level disagrees with node levels"));
  return {};
}

// Marks the neighbours seen in the current layer list: a slot is marked
// when its stamp equals the current generation, so starting a list costs
// one increment instead of clearing the array.
class LayerMarks {
 public:
  explicit LayerMarks(uint64_t slots) : stamps_(slots, 0) {}
  void next_list() {
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }
  // Marks `slot`; false when it was already marked in this list.
  bool mark(uint64_t slot) { return std::exchange(stamps_[slot], generation_) != generation_; }

 private:
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
};

// Per slot, then per layer: the layer count, the degree limit and every
// neighbour. The stamp array has one entry per slot, and ext_ids (already
// checked to hold at least `count` entries) came out of the file, so it is
// no larger than the file.
Status check_links(const GraphRecord& record) {
  LayerMarks marks(record.count);
  for (uint64_t slot = 0; slot < record.count; ++slot) {
    const auto level = static_cast<uint32_t>(record.levels[slot]);
    if (level > static_cast<uint32_t>(kMaxLevel) || record.links.layer_count(slot) != level + 1) {
      return fail(corrupt("neighbor layers disagree with node level"));
    }
    for (uint32_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = record.links.list(slot, layer);
      if (list.size() > layer_limit(record.m_max0, record.m_max, layer)) {
        return fail(corrupt("neighbor degree exceeds layer limit"));
      }
      marks.next_list();
      for (const uint64_t neighbor : list) {
        const bool valid = neighbor != slot && neighbor < record.count && marks.mark(neighbor) &&
                           record.levels[neighbor] >= static_cast<int32_t>(layer);
        if (!valid) return fail(corrupt("invalid or duplicate neighbor in layer"));
      }
    }
  }
  return {};
}

// Called once the lengths agree: the storage then holds `count` vectors, and
// dim passed the parameter rules.
bool stored_vectors_finite(const GraphRecord& record) {
  for (uint64_t slot = 0; slot < record.count; ++slot) {
    if (!all_finite(record.vectors->get(slot), record.dim)) return false;
  }
  return true;
}

Status check_vectors(const GraphRecord& record, uint64_t expected) {
  if (!product_fits(record.dim, record.max_elements)) {
    return fail(corrupt("corrupted file: max_elements ", record.max_elements, " * dim ", record.dim,
                        " overflows"));
  }
  if (!product_fits(record.dim, expected)) {
    return fail(corrupt("corrupted file: stored ", expected, " * dim ", record.dim, " overflows"));
  }
  if (record.vector_values != record.dim * expected) {
    return fail(corrupt("corrupted file: vectors length != expected * dim"));
  }
  const bool finite =
      record.vectors_finite ? *record.vectors_finite : stored_vectors_finite(record);
  if (!finite) {
    return fail(corrupt("corrupted file: vector values must be finite"));
  }
  return {};
}

// The engine keeps layer-0 lists in rows of one common width, so a single
// long list widens the row of every slot. A file with one such list among
// many short ones would make the index many times larger than the file;
// such a file is refused as an allocation failure instead. Graphs the engine
// builds fill their rows, so their files are never far below this table.
Status check_link_table_budget(const GraphRecord& record, uint64_t file_size) {
  uint64_t widest = 0;
  for (uint64_t slot = 0; slot < record.count; ++slot) {
    widest = std::max<uint64_t>(widest, record.links.list(slot, 0).size());
  }
  // An upper estimate of the row width: the rows start at 64 entries and
  // double, never past m_max0.
  const uint64_t row = 1 + std::min(record.m_max0, std::max<uint64_t>(64, 2 * widest));
  const uint64_t budget = (uint64_t{64} << 20) + 8 * file_size;
  uint64_t table_bytes;
  if (__builtin_mul_overflow(record.count, row * sizeof(uint32_t), &table_bytes) ||
      table_bytes > budget) {
    return fail(corrupt("graph allocation failed"));
  }
  return {};
}

}  // namespace

Status validate_graph_record(const GraphRecord& record) {
  // The length every per-slot sequence must have.
  const uint64_t expected = record.sized_by_capacity ? record.max_elements : record.count;
  if (auto checked = check_record_parameters(record); !checked) return checked;
  if (record.id_map.size() > record.count) {
    return fail(corrupt("corrupted file: id_map size ", record.id_map.size(), " exceeds count ",
                        record.count));
  }
  if (record.ext_ids.size() != expected || record.levels.size() != expected) {
    return fail(corrupt("corrupted file: ext_ids/levels length != expected"));
  }
  if (auto checked = check_id_map(record); !checked) return checked;
  if (record.links.slot_count() != expected) {
    return fail(corrupt("corrupted file: neighbors length ", record.links.slot_count(),
                        " != expected ", expected));
  }
  if (auto checked = check_top_layer(record); !checked) return checked;
  if (auto checked = check_links(record); !checked) return checked;
  return check_vectors(record, expected);
}

Result<GraphRecord> decode_graph_file(std::span<const uint8_t> file) {
  ByteReader reader(file);
  return decode_graph_file(reader);
}

Result<GraphRecord> decode_graph_file(ByteReader& file) {
  const uint64_t file_size = file.remaining();
  if (!file.has(8)) return fail(corrupt("file too small for header"));
  const std::span<const uint8_t> magic = file.peek(4);
  Result<GraphRecord> record;
  if (std::memcmp(magic.data(), kGraphMagic, 4) == 0) {
    record = read_graph(file);
  } else if (std::memcmp(magic.data(), kLegacyMagic, 4) == 0) {
    record = read_legacy_record(file);
  } else {
    return fail(corrupt("invalid magic"));
  }
  if (!record) return record;
  if (auto valid = validate_graph_record(*record); !valid) return fail(std::move(valid.error()));
  if (auto affordable = check_link_table_budget(*record, file_size); !affordable) {
    return fail(std::move(affordable.error()));
  }
  return record;
}

namespace {

// The file's first bytes: enough for the fixed part of either format's
// header, which decides how many bytes may follow.
constexpr size_t kPrefixSize = std::max(kGraphHeaderSize, kLegacyFixedSize);

// The most bytes a valid file starting with `prefix` can have, or the
// header's first failing check, worded as the full decode words it.
Result<uint64_t> file_limit(std::span<const uint8_t> prefix) {
  if (std::memcmp(prefix.data(), kGraphMagic, 4) == 0) return graph_file_limit(prefix);
  if (std::memcmp(prefix.data(), kLegacyMagic, 4) == 0) return legacy_record_limit(prefix);
  return fail(corrupt("invalid magic"));
}

std::span<const uint8_t> as_bytes_of_file(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Decodes a stream (a FIFO, a device such as /dev/zero) read header first: a
// header that fails its own checks ends the read at once, and otherwise the
// read goes no further than the largest valid file with this header, plus
// one byte that shows trailing data (read_bounded_stream).
Result<GraphRecord> decode_stream(const UniqueFd& fd) {
  std::array<std::byte, kPrefixSize> prefix;
  Result<size_t> got = read_fully(fd, prefix.data(), prefix.size(), "read");
  if (!got) return fail(std::move(got.error()));
  const auto head = std::span<const std::byte>(prefix).first(*got);
  if (*got < prefix.size()) return decode_graph_file(as_bytes_of_file(head));  // the whole stream

  Result<uint64_t> limit = file_limit(as_bytes_of_file(head));
  if (!limit) return fail(std::move(limit.error()));
  Result<StreamBytes> file = read_bounded_stream(fd, head, *limit);
  if (!file) return fail(std::move(file.error()));
  return decode_graph_file(as_bytes_of_file(file->bytes()));
}

// A regular file is decoded straight from its window. A failed read ends
// the window's input early, and is the error, not what the decoder made of
// the bytes before it.
Result<GraphRecord> decode_regular_file(const UniqueFd& fd, uint64_t size) {
  FileWindow window(fd, size);
  ByteReader reader(window);
  Result<GraphRecord> graph = decode_graph_file(reader);
  if (!graph && window.error()) return fail(*window.error());
  return graph;
}

}  // namespace

Result<std::unique_ptr<HnswIndex>> load_graph(const std::string& path) {
  Result<UniqueFd> fd = open_for_reading(path, "read");
  if (!fd) return fail(std::move(fd.error()));
  Result<FileKind> kind = kind_of(*fd, "read");
  if (!kind) return fail(std::move(kind.error()));
  Result<GraphRecord> graph =
      kind->regular ? decode_regular_file(*fd, kind->size) : decode_stream(*fd);
  if (!graph) return fail(std::move(graph.error()));
  return HnswIndex::from_record(std::move(*graph));
}

Status save_graph(const HnswIndex& index, const std::string& path) {
  const uint64_t ef_search = index.ef_search();
  return index.read_shared([&](const GraphState& state) {
    return replace_file_atomically(path, kGraphWriteBuffer, [&](ByteSink& sink) {
      return write_graph(index.params(), ef_search, state, sink);
    });
  });
}

std::expected<void, SystemError> encode_graph(const HnswIndex& index, ByteSink& sink) {
  const uint64_t ef_search = index.ef_search();
  return index.read_shared([&](const GraphState& state) {
    return write_graph(index.params(), ef_search, state, sink);
  });
}

Result<std::unique_ptr<HnswIndex>> graph_from_bytes(std::span<const uint8_t> file) {
  Result<GraphRecord> graph = decode_graph_file(file);
  if (!graph) return fail(std::move(graph.error()));
  return HnswIndex::from_record(std::move(*graph));
}

}  // namespace lumora
