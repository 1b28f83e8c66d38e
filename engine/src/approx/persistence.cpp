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
Status check_parameters(const GraphRecord& d) {
  if (!d.metric) return fail(corrupt("invalid metric in file"));
  if (d.dim == 0) return fail(corrupt("invalid dim: 0"));
  if (d.dim >= (uint64_t{1} << 62)) {
    return fail(corrupt("corrupted file: dim ", d.dim, " overflows when sized in bytes"));
  }
  if (d.max_elements == 0) return fail(corrupt("invalid max_elements: 0"));
  if (d.max_elements > kMaxSlots) {
    return fail(corrupt("corrupted file: max_elements ", d.max_elements, " exceeds the ",
                        kMaxSlots, " limit"));
  }
  if (d.m < 2) return fail(corrupt("corrupted file: m ", d.m, " is below 2"));
  if (d.ef_construction == 0) return fail(corrupt("corrupted file: ef_construction is 0"));
  if (d.m >= (uint64_t{1} << 63)) {
    return fail(corrupt("corrupted file: m ", d.m, " overflows when doubled"));
  }
  if (d.m_max0 != 2 * d.m || d.m_max != d.m) {
    return fail(corrupt("corrupted file: m_max ", d.m_max, " / m_max0 ", d.m_max0,
                        " disagree with m ", d.m));
  }
  if (d.sized_by_capacity && d.count > d.max_elements) {
    return fail(corrupt("corrupted file: count ", d.count, " exceeds max_elements ",
                        d.max_elements));
  }
  if (!d.sized_by_capacity && d.count > kMaxSlots) {
    return fail(corrupt("corrupted file: count ", d.count, " exceeds the ", kMaxSlots,
                        " element cap"));
  }
  if (d.max_level > kMaxLevel) {
    return fail(corrupt("corrupted file: max_level ", d.max_level, " exceeds bound ", kMaxLevel));
  }
  if (d.entry_point) {
    if (*d.entry_point >= d.count) {
      return fail(corrupt("corrupted file: entry point ", *d.entry_point, " >= count ", d.count));
    }
    if (d.max_level < 0) return fail(corrupt("corrupted file: entry point set but max_level < 0"));
  } else if (d.count != 0) {
    return fail(corrupt("corrupted file: count > 0 with no entry point"));
  }
  return {};
}

// id_map against ext_ids: every entry names a slot below count whose
// external id is the entry's id. Each rule visits the whole map before the
// next one starts.
Status check_id_map(const GraphRecord& d) {
  std::optional<EngineError> error;
  d.id_map.for_each([&](uint64_t id, uint64_t slot) {
    if (!error && slot >= d.count) {
      error = corrupt("corrupted file: id_map[", id, "] is ", slot, ", beyond count ", d.count);
    }
  });
  if (error) return fail(std::move(*error));
  d.id_map.for_each([&](uint64_t id, uint64_t slot) {
    if (!error && d.ext_ids[slot] != id) {
      error = corrupt("corrupted file: id_map[", id, "] is ", slot, ", whose ext_id is ",
                      d.ext_ids[slot]);
    }
  });
  if (error) return fail(std::move(*error));
  return {};
}

Status check_top_layer(const GraphRecord& d) {
  int32_t highest = -1;
  for (uint64_t slot = 0; slot < d.count; ++slot) highest = std::max(highest, d.levels[slot]);
  const bool agrees = highest == d.max_level &&
                      (!d.entry_point || d.levels[*d.entry_point] == d.max_level);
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
Status check_links(const GraphRecord& d) {
  LayerMarks marks(d.count);
  for (uint64_t slot = 0; slot < d.count; ++slot) {
    const auto level = static_cast<uint32_t>(d.levels[slot]);
    if (level > static_cast<uint32_t>(kMaxLevel) || d.links.layer_count(slot) != level + 1) {
      return fail(corrupt("neighbor layers disagree with node level"));
    }
    for (uint32_t layer = 0; layer <= level; ++layer) {
      const std::span<const uint32_t> list = d.links.list(slot, layer);
      if (list.size() > layer_limit(d.m_max0, d.m_max, layer)) {
        return fail(corrupt("neighbor degree exceeds layer limit"));
      }
      marks.next_list();
      for (const uint64_t neighbor : list) {
        const bool valid = neighbor != slot && neighbor < d.count && marks.mark(neighbor) &&
                           d.levels[neighbor] >= static_cast<int32_t>(layer);
        if (!valid) return fail(corrupt("invalid or duplicate neighbor in layer"));
      }
    }
  }
  return {};
}

// Called once the lengths agree: the storage then holds `count` vectors, and
// dim passed the parameter rules.
bool stored_vectors_finite(const GraphRecord& d) {
  for (uint64_t slot = 0; slot < d.count; ++slot) {
    if (!all_finite(d.vectors->get(slot), d.dim)) return false;
  }
  return true;
}

Status check_vectors(const GraphRecord& d, uint64_t expected) {
  if (!product_fits(d.dim, d.max_elements)) {
    return fail(corrupt("corrupted file: max_elements ", d.max_elements, " * dim ", d.dim,
                        " overflows"));
  }
  if (!product_fits(d.dim, expected)) {
    return fail(corrupt("corrupted file: stored ", expected, " * dim ", d.dim, " overflows"));
  }
  if (d.vector_values != d.dim * expected) {
    return fail(corrupt("corrupted file: vectors length != expected * dim"));
  }
  const bool finite = d.vectors_finite ? *d.vectors_finite : stored_vectors_finite(d);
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
Status check_link_table_budget(const GraphRecord& d, uint64_t file_size) {
  uint64_t widest = 0;
  for (uint64_t slot = 0; slot < d.count; ++slot) {
    widest = std::max<uint64_t>(widest, d.links.list(slot, 0).size());
  }
  // An upper estimate of the row width: the rows start at 64 entries and
  // double, never past m_max0.
  const uint64_t row = 1 + std::min(d.m_max0, std::max<uint64_t>(64, 2 * widest));
  const uint64_t budget = (uint64_t{64} << 20) + 8 * file_size;
  uint64_t table_bytes;
  if (__builtin_mul_overflow(d.count, row * sizeof(uint32_t), &table_bytes) ||
      table_bytes > budget) {
    return fail(corrupt("graph allocation failed"));
  }
  return {};
}

}  // namespace

Status validate_graph_record(const GraphRecord& d) {
  // The length every per-slot sequence must have.
  const uint64_t expected = d.sized_by_capacity ? d.max_elements : d.count;
  if (auto checked = check_parameters(d); !checked) return checked;
  if (d.id_map.size() > d.count) {
    return fail(corrupt("corrupted file: id_map size ", d.id_map.size(), " exceeds count ",
                        d.count));
  }
  if (d.ext_ids.size() != expected || d.levels.size() != expected) {
    return fail(corrupt("corrupted file: ext_ids/levels length != expected"));
  }
  if (auto checked = check_id_map(d); !checked) return checked;
  if (d.links.slot_count() != expected) {
    return fail(corrupt("corrupted file: neighbors length ", d.links.slot_count(), " != expected ",
                        expected));
  }
  if (auto checked = check_top_layer(d); !checked) return checked;
  if (auto checked = check_links(d); !checked) return checked;
  return check_vectors(d, expected);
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
// Where a buffer for a stream (whose size is unknown) starts.
constexpr size_t kStreamChunk = size_t{1} << 16;

// The most bytes a valid file starting with `prefix` can have, or the
// header's first failing check, worded as the full decode words it.
Result<uint64_t> file_limit(std::span<const uint8_t> prefix) {
  if (std::memcmp(prefix.data(), kGraphMagic, 4) == 0) return graph_file_limit(prefix);
  if (std::memcmp(prefix.data(), kLegacyMagic, 4) == 0) return legacy_record_limit(prefix);
  return fail(corrupt("invalid magic"));
}

// A stream's bytes in one buffer, without zero-filling it first.
class FileBytes {
 public:
  FileBytes(std::span<const uint8_t> prefix, size_t capacity) { grow(capacity, prefix); }

  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // Reads until the buffer holds `limit` bytes or the file ends, growing
  // the buffer by doubling, never past `limit`.
  Status fill(const UniqueFd& fd, uint64_t limit) {
    while (size_ < limit) {
      if (size_ == capacity_) grow(std::min<uint64_t>(limit, 2 * capacity_), bytes());
      const size_t wanted = capacity_ - size_;
      Result<size_t> got = read_fully(fd, data_.get() + size_, wanted, "read");
      if (!got) return fail(std::move(got.error()));
      size_ += *got;
      if (*got < wanted) break;  // the end of the file
    }
    return {};
  }

 private:
  void grow(size_t capacity, std::span<const uint8_t> kept) {
    auto larger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    advise_huge_pages(larger.get(), capacity);
    if (!kept.empty()) std::memcpy(larger.get(), kept.data(), kept.size());
    data_ = std::move(larger);
    size_ = kept.size();
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Reads a stream (a FIFO, a device such as /dev/zero) header first: a
// header that fails its own checks ends the read at once, and otherwise the
// read goes no further than the largest valid file with this header, plus
// one byte that shows trailing data, so an input that never ends costs
// bounded time and memory.
Result<FileBytes> read_stream(const UniqueFd& fd) {
  std::array<uint8_t, kPrefixSize> prefix;
  Result<size_t> got = read_fully(fd, prefix.data(), prefix.size(), "read");
  if (!got) return fail(std::move(got.error()));
  const auto head = std::span<const uint8_t>(prefix).first(*got);
  if (*got < prefix.size()) return FileBytes(head, head.size());  // the whole stream

  Result<uint64_t> limit = file_limit(head);
  if (!limit) return fail(std::move(limit.error()));
  const uint64_t wanted = saturating_add(*limit, 1);
  FileBytes file(head, std::max<uint64_t>(std::min<uint64_t>(wanted, kStreamChunk), kPrefixSize));
  if (Status filled = file.fill(fd, wanted); !filled) return fail(std::move(filled.error()));
  return file;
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

Result<GraphRecord> decode_stream(const UniqueFd& fd) {
  Result<FileBytes> file = read_stream(fd);
  if (!file) return fail(std::move(file.error()));
  return decode_graph_file(file->bytes());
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

}  // namespace lumora
