/*
 * Writes store files and validates them when they are read back. Saving streams the header, ids
 * and values through a sink into an atomic file replacement. Reading runs three checks whose order
 * matters, because each relies on the one before. The header check proves that every offset and
 * length fits 64 bits, the length check then proves that both sections lie inside the bytes, and
 * only after that can the value scan follow its pointers without bounds checks. The functions
 * share no state beyond the StoreLayout passed between them.
 */
#include "store_format.h"

#include <array>
#include <cstring>
#include <string>

#include "coding.h"
#include "internal_fault.h"
#include "metric.h"

namespace lumora {

namespace {

constexpr char kMagic[4] = {'L', 'M', 'R', 'A'};
constexpr size_t kWriteBufferBytes = 65536;
// Needed even for an empty store: with count 0 the float product is 0 whatever the dimension, so
// only this limit keeps 4 * dimension within 64 bits.
constexpr uint64_t kDimensionLimit = uint64_t{1} << 62;
constexpr uint64_t kCountLimit = uint64_t{1} << 61;
constexpr uint64_t kFloatCountLimit = uint64_t{1} << 62;

// The file length that a header with these (already bounded) fields
// declares, or false when computing it overflows 64 bits.
bool declared_length(uint64_t dimension, uint64_t count, uint64_t* length) {
  uint64_t floats, ids_end, total;
  if (count >= kCountLimit) return false;
  // The two limits keep 8 * count and 4 * floats below 2^64, so only the additions can still
  // overflow. With dimension 1 and count 2^61 - 1, the ids take 2^64 - 8 bytes and adding the
  // 32-byte header overflows.
  if (__builtin_mul_overflow(dimension, count, &floats) || floats >= kFloatCountLimit) return false;
  if (__builtin_add_overflow(kStoreHeaderSize, 8 * count, &ids_end)) return false;
  if (__builtin_add_overflow(ids_end, 4 * floats, &total)) return false;
  *length = total;
  return true;
}

// Scans in blocks so that a bad value near the start ends the scan early,
// while each block is checked by the branch-free (vectorisable) test.
bool section_finite(const float* values, uint64_t count) {
  constexpr uint64_t kBlock = 16384;
  for (uint64_t done = 0; done < count; done += kBlock) {
    // The last block may be short: 20000 values are checked as 16384 and then 3616.
    const uint64_t block = count - done < kBlock ? count - done : kBlock;
    if (!all_finite(values + done, block)) return false;
  }
  return true;
}

// Row by row, each row checked and then its norm taken while it is in cache.
bool rows_finite_with_norms(const float* values, uint64_t count, uint64_t dimension,
                            float* norms) {
  for (uint64_t r = 0; r < count; ++r, values += dimension) {
    if (!all_finite(values, dimension)) return false;
    norms[r] = cosine_norm(values, dimension);
  }
  return true;
}

}  // namespace

std::expected<void, SystemError> write_store(ByteSink& sink, uint64_t dimension, Metric metric,
                                             std::span<const uint64_t> ids,
                                             std::span<const float> values) {
  std::array<std::byte, kStoreHeaderSize> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  encode_fixed(header.data() + 4, kStoreVersion);
  encode_fixed(header.data() + 8, dimension);
  // The count comes from the ids alone, so `values` must hold exactly ids.size() * dimension
  // floats for the file to match the length its header declares.
  encode_fixed(header.data() + 16, uint64_t{ids.size()});
  encode_fixed(header.data() + 24, uint32_t{static_cast<uint8_t>(metric)});
  encode_fixed(header.data() + 28, uint32_t{0});  // reserved
  if (auto written = sink.write(header.data(), header.size()); !written) return written;
  // Both sections are written straight from memory (coding.h).
  if (auto written = sink.write(ids.data(), ids.size_bytes()); !written) return written;
  return sink.write(values.data(), values.size_bytes());
}

Status save_store(const std::string& path, uint64_t dimension, Metric metric,
                  std::span<const uint64_t> ids, std::span<const float> values) {
  return replace_file_atomically(path, kWriteBufferBytes, [&](ByteSink& sink) {
    return write_store(sink, dimension, metric, ids, values);
  });
}

Result<StoreLayout> read_store_header(std::span<const std::byte> header) {
  // Comes first because the decoding below reads up to byte 31.
  if (header.size() < kStoreHeaderSize) return fail(corrupt("file too small"));
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return fail(corrupt("invalid magic"));
  const auto version = decode_fixed<uint32_t>(header.data() + 4);
  if (version != kStoreVersion) return fail(corrupt("unsupported version: ", version));

  const auto dimension = decode_fixed<uint64_t>(header.data() + 8);
  const auto count = decode_fixed<uint64_t>(header.data() + 16);
  const auto metric_code = decode_fixed<uint32_t>(header.data() + 24);
  const auto reserved = decode_fixed<uint32_t>(header.data() + 28);
  const std::optional<Metric> metric = metric_from_code(metric_code);
  if (!metric) return fail(corrupt("invalid metric in file"));
  if (reserved != 0) return fail(corrupt("reserved header bytes are not zero"));
  // Zero dimension with zero count passes, as a store of just the header.
  if (dimension == 0 && count != 0) return fail(corrupt("zero dimension with vectors"));
  if (dimension >= kDimensionLimit) return fail(corrupt("dimension overflows a byte count"));
  uint64_t length;
  // The length itself is dropped; the call proves that StoreLayout's unchecked arithmetic cannot
  // wrap.
  if (!declared_length(dimension, count, &length)) return fail(corrupt("size overflow"));
  return StoreLayout{dimension, count, *metric};
}

Status check_store_length(const StoreLayout& layout, uint64_t file_size) {
  // The match must be exact: dimension 3 and count 2 declare 32 + 16 + 24 = 72 bytes, so 71 is
  // truncated and 73 is too long.
  if (file_size < layout.file_length()) return fail(corrupt("file truncated"));
  if (file_size > layout.file_length()) {
    return fail(corrupt("file longer than its header declares"));
  }
  return {};
}

Status check_store_values(const StoreLayout& layout, std::span<const std::byte> file,
                          float* cosine_norms) {
  check_invariant(reinterpret_cast<uintptr_t>(file.data()) % alignof(uint64_t) == 0,
                  "a store file is validated from an 8-byte-aligned view");
  // The section starts 4-aligned within the file, and the file view 8-aligned.
  const auto* values = reinterpret_cast<const float*>(file.data() + layout.vectors_offset());
  // Without norms, row boundaries do not matter and the section is scanned as one flat array,
  // whose size the header check has bounded.
  const bool finite =
      cosine_norms == nullptr
          ? section_finite(values, layout.dimension * layout.count)
          : rows_finite_with_norms(values, layout.count, layout.dimension, cosine_norms);
  if (!finite) {
    return fail(corrupt("corrupted file: vector values must be finite"));
  }
  return {};
}

}  // namespace lumora
