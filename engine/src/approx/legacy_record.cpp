#include "approx/legacy_record.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "approx/hnsw_params.h"
#include "coding.h"
#include "saturating.h"

namespace lumora {

namespace {

// No sequence sets aside more than this before its elements arrive, so a
// forged count runs into the end of the input instead of claiming memory.
constexpr size_t kReservationCap = 1 << 20;

EngineError unexpected_end(size_t additional) {
  return corrupt("deserialize: UnexpectedEnd { additional: ", additional, " }");
}

EngineError unexpected_variant(uint8_t found) {
  return corrupt(
      "deserialize: UnexpectedVariant { type_name: \"Option<T>\", allowed: Range { min: 0, "
      "max: 1 }, found: ",
      uint32_t{found}, " }");
}

template <typename Element>
size_t capped(uint64_t count) {
  return static_cast<size_t>(std::min<uint64_t>(count, kReservationCap / sizeof(Element)));
}

// Field-by-field decoding with the first shortfall remembered: after a
// failure every read is a no-op, so the record reads straight through and
// the caller checks once where it matters.
class RecordReader {
 public:
  explicit RecordReader(ByteReader& in) : in_(in) {}

  bool ok() const { return !error_; }
  EngineError take_error() { return std::move(*error_); }

  template <typename T>
  T value() {
    if (!ok()) return T{};
    if (!in_.has(sizeof(T))) {
      error_ = unexpected_end(sizeof(T) - in_.remaining());
      return T{};
    }
    return in_.take<T>();
  }

  std::optional<uint64_t> optional_u64() {
    const auto presence = value<uint8_t>();
    if (!ok() || presence == 0) return std::nullopt;
    if (presence != 1) {
      error_ = unexpected_variant(presence);
      return std::nullopt;
    }
    const auto present = value<uint64_t>();
    return ok() ? std::optional(present) : std::nullopt;
  }

  // A sequence of fixed-width values. Elements are copied in one step when
  // the input holds them all; otherwise the input ends inside the first
  // element it cannot complete, and nothing is reserved for the rest.
  template <typename T, typename Allocator>
  void sequence(std::vector<T, Allocator>& out) {
    const auto count = value<uint64_t>();
    if (!ok()) return;
    const uint64_t available = in_.remaining() / sizeof(T);
    // The copy itself fails only when a file ends sooner than its size said.
    if (count > available || !in_.take_array(count, out)) {
      error_ = unexpected_end(sizeof(T) - in_.remaining() % sizeof(T));
    }
  }

  // A sequence of sequences, read element by element.
  template <typename Inner, typename ReadInner>
  void nested(std::vector<Inner>& out, ReadInner read_inner) {
    const auto count = value<uint64_t>();
    if (!ok()) return;
    out.reserve(capped<Inner>(count));
    for (uint64_t i = 0; i < count && ok(); ++i) read_inner(out.emplace_back());
  }

  // Pairs enter in file order; a later pair for an id replaces the earlier.
  // `order` receives each pair's id in file order.
  void id_map(IdMap<uint64_t>& out, std::vector<uint64_t>& order) {
    const auto count = value<uint64_t>();
    if (!ok()) return;
    // The table keeps an eighth of its slots free: 1 MiB of (id, slot)
    // pairs holds 7/8 of 65536 entries.
    constexpr uint64_t kMapCap = kReservationCap / sizeof(std::pair<uint64_t, uint64_t>) / 8 * 7;
    out.reserve(static_cast<size_t>(std::min(count, kMapCap)));
    order.reserve(capped<uint64_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      const auto id = value<uint64_t>();
      const auto slot = value<uint64_t>();
      if (!ok()) return;
      out.assign(id, slot);
      order.push_back(id);
    }
  }

 private:
  ByteReader& in_;
  std::optional<EngineError> error_;
};

}  // namespace

Result<uint64_t> legacy_record_limit(std::span<const uint8_t> prefix) {
  ByteReader in(prefix.subspan(4));
  const auto version = in.take<uint32_t>();
  if (version != 1 && version != 2) return fail(corrupt("unsupported version: ", version));
  const auto dim = in.take<uint64_t>();
  in.take<uint32_t>();  // metric
  const auto max_elements = in.take<uint64_t>();
  in.take<uint64_t>();  // m
  const auto m_max = in.take<uint64_t>();
  const auto m_max0 = in.take<uint64_t>();
  in.take_bytes(32);  // ef_construction, ef_search, mult, seed
  const auto count = std::min(in.take<uint64_t>(), kMaxSlots);
  // Per-slot sequences hold `entries` elements; each entry has at most
  // kMaxLevel + 1 lists of at most max(m_max0, m_max) neighbours, and the id
  // map one pair per slot. Version 1 padding entries are bounded as if they
  // were slots, and repeated id map pairs are not counted: a stream holding
  // such a record beyond this bound is cut short.
  const uint64_t entries = version == 1 ? std::min(max_elements, kMaxSlots) : count;
  const uint64_t list = saturating_add(8, saturating_mul(8, std::max(m_max0, m_max)));
  uint64_t entry = saturating_add(8 + 4, saturating_mul(4, dim));  // ext_id, level, vector
  entry = saturating_add(entry, saturating_add(8, saturating_mul(kMaxLevel + 1, list)));
  const uint64_t sequences = 5 * 8;  // the five counts
  return saturating_add(kLegacyFixedSize + sequences,
                        saturating_add(saturating_mul(entries, entry), saturating_mul(16, count)));
}

Result<GraphRecord> read_legacy_record(std::span<const uint8_t> file) {
  ByteReader reader(file);
  return read_legacy_record(reader);
}

Result<GraphRecord> read_legacy_record(ByteReader& file) {
  if (!file.has(8)) return fail(corrupt("file too small for header"));
  if (std::memcmp(file.take_bytes(4).data(), kLegacyMagic, 4) != 0) {
    return fail(corrupt("invalid magic"));
  }
  const auto version = file.take<uint32_t>();
  if (version != 1 && version != 2) return fail(corrupt("unsupported version: ", version));

  GraphRecord record;
  record.sized_by_capacity = version == 1;
  RecordReader in(file);
  record.dim = in.value<uint64_t>();
  record.metric = metric_from_code(in.value<uint32_t>());
  record.max_elements = in.value<uint64_t>();
  record.m = in.value<uint64_t>();
  record.m_max = in.value<uint64_t>();
  record.m_max0 = in.value<uint64_t>();
  record.ef_construction = in.value<uint64_t>();
  record.ef_search = in.value<uint64_t>();
  record.mult = in.value<double>();
  record.seed = in.value<uint64_t>();
  record.count = in.value<uint64_t>();
  record.entry_point = in.optional_u64();
  record.max_level = in.value<int32_t>();
  std::vector<float, UninitializedAllocator<float>> vectors;
  in.sequence(vectors);
  in.sequence(record.ext_ids);
  in.sequence(record.levels);
  // The record nests the lists (slots, then layers); they are read as
  // written and then laid out back to back.
  using SlotLayers = std::vector<std::vector<uint64_t>>;
  std::vector<SlotLayers> neighbors;
  in.nested(neighbors, [&in](SlotLayers& layers) {
    in.nested(layers, [&in](std::vector<uint64_t>& list) { in.sequence(list); });
  });
  in.id_map(record.id_map, record.id_map_order);
  if (!in.ok()) return fail(in.take_error());
  record.vector_values = vectors.size();
  if (record.dim != 0 && record.dim < (uint64_t{1} << 62)) {
    // Only the first `count` vectors are slots; the rest are version 1
    // padding, which the validation counts but never reads.
    const uint64_t kept = std::min(record.count, vectors.size() / record.dim);
    record.vectors = ChunkedStorage::from_flat(record.dim, {vectors.data(), kept * record.dim});
  }
  for (const SlotLayers& layers : neighbors) {
    record.links.add_slot();
    for (const std::vector<uint64_t>& list : layers) record.links.add_list(list);
  }
  return record;
}

}  // namespace lumora
