#include "approx/graph_format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "coding.h"
#include "saturating.h"
#include "try_reserve.h"

namespace lumora {

namespace {

constexpr uint32_t kGraphVersion = 2;
constexpr uint32_t kGraphKind = 1;
constexpr uint64_t kNoEntryPoint = ~uint64_t{0};
constexpr uint64_t kMaxRngLength = 65536;
// The largest dim for which the smallest slot record, 4 * dim + 24 bytes,
// still fits in 64 bits.
constexpr uint64_t kMaxDim = 0x3FFFFFFFFFFFFFF9;
constexpr uint64_t kSlotFixedBytes = 24;  // id, level, flags and one degree

bool is_utf8(std::span<const uint8_t> text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t point;
    uint32_t smallest;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07, smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool is_ascii_whitespace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Checks an RNG section: encoding 1 is empty; 2 and 3 are MT19937 states
// written as whitespace-separated decimal words (624 state words, and for
// encoding 2 a position below 625 after them).
Status check_rng_section(uint32_t encoding, std::span<const uint8_t> bytes) {
  if (encoding == 1 && bytes.empty()) return {};
  if (encoding != 2 && encoding != 3) return fail(corrupt("unsupported graph RNG encoding"));
  if (!is_utf8(bytes)) return fail(corrupt("invalid graph RNG state"));
  uint64_t words = 0;
  uint64_t last = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    if (is_ascii_whitespace(bytes[i])) {
      ++i;
      continue;
    }
    uint64_t value = 0;
    for (; i < bytes.size() && !is_ascii_whitespace(bytes[i]); ++i) {
      const uint8_t c = bytes[i];
      if (c < '0' || c > '9') return fail(corrupt("invalid graph RNG word"));
      value = value * 10 + (c - '0');
      if (value > UINT32_MAX) return fail(corrupt("invalid graph RNG word"));
    }
    ++words;
    last = value;
  }
  const bool fits = encoding == 3 ? words == 624 : words == 625 && last < 625;
  if (!fits) return fail(corrupt("invalid graph RNG state length or position"));
  return {};
}

struct GraphHeader {
  uint32_t metric;
  uint64_t dim, count, max_elements, m, ef_construction, ef_search, seed, entry_point;
  int32_t max_level;
  uint32_t rng_encoding;
  uint64_t rng_length;
};

std::unexpected<EngineError> truncated() { return fail(corrupt("truncated LMRA graph")); }

Result<GraphHeader> read_header(ByteReader& reader) {
  if (!reader.has(4)) return truncated();
  if (std::memcmp(reader.take_bytes(4).data(), kGraphMagic, 4) != 0) {
    return fail(corrupt("invalid LMRA graph magic"));
  }
  if (!reader.has(4)) return truncated();
  if (const auto version = reader.take<uint32_t>(); version != kGraphVersion) {
    return fail(corrupt("unsupported LMRA graph version: ", version));
  }
  if (!reader.has(4)) return truncated();
  if (const auto kind = reader.take<uint32_t>(); kind != kGraphKind) {
    return fail(corrupt("unsupported LMRA graph kind: ", kind));
  }
  if (!reader.has(kGraphHeaderSize - 12)) return truncated();
  GraphHeader header;
  header.metric = reader.take<uint32_t>();
  header.dim = reader.take<uint64_t>();
  header.count = reader.take<uint64_t>();
  header.max_elements = reader.take<uint64_t>();
  header.m = reader.take<uint64_t>();
  header.ef_construction = reader.take<uint64_t>();
  header.ef_search = reader.take<uint64_t>();
  header.seed = reader.take<uint64_t>();
  header.entry_point = reader.take<uint64_t>();
  header.max_level = reader.take<int32_t>();
  header.rng_encoding = reader.take<uint32_t>();
  header.rng_length = reader.take<uint64_t>();
  return header;
}

// The parameter rules checked before anything is reserved. Bounding count by
// the smallest possible record keeps every reservation below the file size.
Status check_header_parameters(const GraphHeader& header, uint64_t body_length) {
  if (header.m >= (uint64_t{1} << 63)) return fail(corrupt("graph M overflows"));
  if (header.dim > kMaxDim) return fail(corrupt("graph dimension overflows"));
  const bool valid = header.dim != 0 && header.count <= kMaxSlots && header.max_elements >= 1 &&
                     header.max_elements <= kMaxSlots && header.count <= header.max_elements &&
                     header.m >= 2 && header.ef_construction != 0 &&
                     header.count <= body_length / (4 * header.dim + kSlotFixedBytes);
  if (!valid) return fail(corrupt("invalid graph dimensions or parameters"));
  return {};
}

// Reads `degree` u64 slot numbers into `out`, narrowed (RecordLinks), a
// batch at a time so that no list asks the reader for a window of its own;
// false when the input ends first.
bool read_list(ByteReader& body, uint64_t degree, uint32_t* out) {
  constexpr uint64_t kBatch = 512;
  while (degree != 0) {
    const uint64_t batch = std::min(degree, kBatch);
    if (!body.has(batch * 8)) return false;
    const uint8_t* from = body.take_bytes(batch * 8).data();
    for (uint64_t i = 0; i < batch; ++i) {
      *out++ = RecordLinks::narrow(decode_fixed<uint64_t>(from + 8 * i));
    }
    degree -= batch;
  }
  return true;
}

// Reads the slot records of the body into `data`, whose per-slot arrays are
// already reserved, noting whether every vector is finite.
Status read_slots(ByteReader& body, const GraphHeader& header, GraphRecord& data) {
  const size_t vector_bytes = header.dim * sizeof(float);
  bool finite = true;
  for (uint64_t slot = 0; slot < header.count; ++slot) {
    if (!body.has(16)) return truncated();
    const auto id = body.take<uint64_t>();
    const auto level = body.take<uint32_t>();
    const auto flags = body.take<uint32_t>();
    if (level > static_cast<uint32_t>(kMaxLevel) || flags > 1) return fail(corrupt("invalid graph node level or flags"));
    // Tombstoned slots stay out of the map: they may share an id with each
    // other and with one live slot.
    if (flags == 0 && !data.id_map.insert(id, slot)) {
      return fail(corrupt("duplicate live graph ID"));
    }
    data.ext_ids.push_back(id);
    data.levels.push_back(static_cast<int32_t>(level));
    if (!body.has(vector_bytes)) return fail(corrupt("truncated LMRA graph vectors"));
    // Copied bit for bit, then tested while the copy is in cache; the
    // validation reports a non-finite value at its place among the checks.
    const float* stored =
        data.vectors->push(reinterpret_cast<const float*>(body.take_bytes(vector_bytes).data()));
    finite &= all_finite(stored, header.dim);
    data.vector_values += header.dim;

    data.links.add_slot();
    for (uint32_t layer = 0; layer <= level; ++layer) {
      if (!body.has(8)) return truncated();
      const auto degree = body.take<uint64_t>();
      const uint64_t limit = layer == 0 ? 2 * header.m : header.m;
      if (degree > limit || degree > body.remaining() / 8) {
        return fail(corrupt("invalid graph degree"));
      }
      // Within the values reserved: each one takes 8 bytes of the body.
      if (!read_list(body, degree, data.links.add_list(degree))) return truncated();
    }
  }
  data.vectors_finite = finite;
  return {};
}

}  // namespace

Result<uint64_t> graph_file_limit(std::span<const uint8_t> prefix) {
  ByteReader reader(prefix);
  Result<GraphHeader> read = read_header(reader);
  if (!read) return fail(std::move(read.error()));
  const GraphHeader& header = *read;
  // A valid slot has at most kMaxLevel + 1 lists, and a list names distinct
  // other slots within the degree limit of its layer.
  const uint64_t count = std::min(header.count, kMaxSlots);
  const uint64_t others = count == 0 ? 0 : count - 1;
  const uint64_t links = saturating_add(
      std::min(saturating_mul(2, header.m), others),
      saturating_mul(kMaxLevel, std::min(header.m, others)));
  uint64_t slot = saturating_add(kSlotFixedBytes + 8 * kMaxLevel, saturating_mul(4, header.dim));
  slot = saturating_add(slot, saturating_mul(8, links));
  return saturating_add(kGraphHeaderSize + std::min(header.rng_length, kMaxRngLength),
                        saturating_mul(count, slot));
}

Result<GraphRecord> read_graph(std::span<const uint8_t> file) {
  ByteReader reader(file);
  return read_graph(reader);
}

Result<GraphRecord> read_graph(ByteReader& file) {
  Result<GraphHeader> read = read_header(file);
  if (!read) return fail(std::move(read.error()));
  const GraphHeader& header = *read;

  const uint64_t after_header = file.remaining();
  if (header.rng_length > kMaxRngLength || header.rng_length > after_header) {
    return fail(corrupt("invalid graph RNG section length"));
  }
  const uint64_t body_length = after_header - header.rng_length;
  // The file's end is checked before its body: `file` holds the body alone
  // from here on.
  const std::optional<std::span<const uint8_t>> rng_bytes = file.take_tail(header.rng_length);
  if (!rng_bytes) return truncated();
  if (auto checked = check_rng_section(header.rng_encoding, *rng_bytes); !checked) {
    return fail(std::move(checked.error()));
  }
  if (auto checked = check_header_parameters(header, body_length); !checked) {
    return fail(std::move(checked.error()));
  }

  GraphRecord data;
  // The vectors' norms are taken as they are copied, with the kernel the
  // index keeps them with, so building the index needs no pass of its own.
  const std::optional<Metric> metric = metric_from_code(header.metric);
  data.vectors.emplace(header.dim, header.count, metric ? graph_norm_fn(*metric) : nullptr);
  const bool reserved = try_reserve(data.ext_ids, header.count) &&
                        try_reserve(data.levels, header.count) &&
                        data.links.try_reserve(header.count, header.count, body_length / 8);
  if (!reserved) return fail(corrupt("graph allocation failed"));
  if (!data.id_map.try_reserve(header.count)) {
    return fail(corrupt("graph identity allocation failed"));
  }

  try {
    data.vectors->allocate_chunks(header.count);
    if (auto slots = read_slots(file, header, data); !slots) return fail(std::move(slots.error()));
  } catch (const std::bad_alloc&) {
    return fail(corrupt("graph allocation failed"));  // the vectors' chunks
  }
  if (file.remaining() != 0) return fail(corrupt("trailing bytes in LMRA graph"));

  data.dim = header.dim;
  data.metric = metric;
  data.max_elements = header.max_elements;
  data.m = header.m;
  data.m_max = header.m;
  data.m_max0 = 2 * header.m;
  data.ef_construction = header.ef_construction;
  data.ef_search = header.ef_search;
  data.mult = 1.0 / std::log(static_cast<double>(header.m));
  data.seed = header.seed;
  data.count = header.count;
  if (header.entry_point != kNoEntryPoint) data.entry_point = header.entry_point;
  data.max_level = header.max_level;
  data.rng = RngSection{.encoding = header.rng_encoding,
                        .bytes = {rng_bytes->begin(), rng_bytes->end()},
                        .count = header.count};
  return data;
}

namespace {

// Writes little-endian values through the sink, stopping at its first
// failure. Nothing is allocated; every value goes straight to the buffer.
class GraphWriter {
 public:
  explicit GraphWriter(ByteSink& sink) : sink_(sink) {}

  template <FixedWidth T>
  void put(T value) {
    uint8_t bytes[sizeof value];
    encode_fixed(bytes, value);
    put_bytes(bytes, sizeof value);
  }
  void put_bytes(const void* data, size_t size) {
    if (!result_) return;
    result_ = sink_.write(data, size);
  }
  std::expected<void, SystemError> result() const { return result_; }

 private:
  ByteSink& sink_;
  std::expected<void, SystemError> result_;
};

// Neighbour slots are held as 32-bit numbers and written as 64-bit ones,
// a fixed-size batch at a time, straight from memory (coding.header).
void write_list(std::span<const uint32_t> list, GraphWriter& out) {
  out.put(uint64_t{list.size()});
  std::array<uint64_t, 256> wide;
  while (!list.empty()) {
    const size_t n = std::min(list.size(), wide.size());
    std::copy_n(list.begin(), n, wide.begin());
    out.put_bytes(wide.data(), n * sizeof(uint64_t));
    list = list.subspan(n);
  }
}

}  // namespace

std::expected<void, SystemError> write_graph(const HnswParams& params, uint64_t ef_search,
                                             const GraphState& state, ByteSink& sink) {
  const RngSection* kept = state.rng_section && state.rng_section->count == state.count
                               ? &*state.rng_section
                               : nullptr;
  GraphWriter out(sink);
  out.put_bytes(kGraphMagic, 4);
  out.put(kGraphVersion);
  out.put(kGraphKind);
  out.put(uint32_t{static_cast<uint8_t>(params.metric)});
  out.put(params.dim);
  out.put(state.count);
  // max_elements is only a sizing hint to the engine, but readers require
  // count <= max_elements.
  out.put(std::max(params.max_elements, state.count));
  out.put(params.m);
  out.put(params.ef_construction);
  out.put(ef_search);
  out.put(params.seed);
  out.put(state.entry_point ? uint64_t{*state.entry_point} : kNoEntryPoint);
  out.put(state.max_level);
  out.put(kept ? kept->encoding : uint32_t{1});
  out.put(kept ? uint64_t{kept->bytes.size()} : uint64_t{0});

  for (uint64_t slot = 0; slot < state.count; ++slot) {
    const auto s = static_cast<uint32_t>(slot);
    const int32_t level = state.levels[slot];
    out.put(state.ext_ids[slot]);
    out.put(static_cast<uint32_t>(level));
    out.put(uint32_t{state.deleted[slot]});
    out.put_bytes(state.vector(s), params.dim * sizeof(float));
    for (int32_t layer = 0; layer <= level; ++layer) write_list(state.neighbors.get(s, layer), out);
  }
  if (kept) out.put_bytes(kept->bytes.data(), kept->bytes.size());
  return out.result();
}

}  // namespace lumora
