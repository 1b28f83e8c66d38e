/*
 * Encodes vectors into the disk store layout and decides whether a span of bytes can be used in
 * place as such a store. Writing fills a fixed header array, then hands header, ids and values to
 * the sink as three writes, stopping at the first that fails. Validation runs from cheap to
 * costly: header fields, then the length they imply against the real one, then a scan of the
 * floats. No pointer into the vector section is formed until the lengths match exactly.
 */
#include "disk/store_format.h"

#include <array>
#include <cstring>
#include <string>

#include "internal_fault.h"
#include "metric.h"

namespace lumora {

namespace {

constexpr char kMagic[4] = {'L', 'M', 'R', 'A'};
// An empty store has a float count of 0 whatever its dimension, so this separate limit is what
// rejects a huge dimension there.
constexpr uint64_t kDimensionLimit = uint64_t{1} << 62;
// Keeps 8 * count below 2^64; a count of 2^61 would wrap the id section's size to 0.
constexpr uint64_t kCountLimit = uint64_t{1} << 61;
constexpr uint64_t kFloatCountLimit = uint64_t{1} << 62;

// Copying the bytes out avoids reading through a cast pointer, which would break the aliasing
// rules; T must be trivially copyable.
template <typename T>
T load(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Callers name T explicitly because it sets the field width: the one-byte metric code is widened
// to fill four bytes.
template <typename T>
void store(std::byte* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// The file length that a header with these (already bounded) fields
// declares, or false when computing it overflows 64 bits.
bool declared_length(uint64_t dimension, uint64_t count, uint64_t* length) {
  uint64_t floats, ids_end, total;
  if (count >= kCountLimit) return false;
  if (__builtin_mul_overflow(dimension, count, &floats) || floats >= kFloatCountLimit) return false;
  // The count limit alone does not cover this sum: 8 * (2^61 - 1) is 2^64 - 8, and adding 32
  // wraps. For dimension 3 and count 2 the steps give 6 floats, ids ending at 48 and a total of
  // 72.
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

std::unexpected<EngineError> corrupt(std::string detail) {
  return fail(EngineError::corrupt_file(std::move(detail)));
}

}  // namespace

std::expected<void, SystemError> write_store(ByteSink& sink, uint64_t dimension,
                                             uint8_t metric_code, std::span<const uint64_t> ids,
                                             std::span<const float> values) {
  std::array<std::byte, kStoreHeaderSize> header{};
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  store<uint32_t>(header.data() + 4, kStoreVersion);
  store<uint64_t>(header.data() + 8, dimension);
  store<uint64_t>(header.data() + 16, ids.size());
  store<uint32_t>(header.data() + 24, metric_code);
  store<uint32_t>(header.data() + 28, 0);  // reserved
  if (auto written = sink.write(header.data(), header.size()); !written) return written;
  // The host is little-endian (see the header), so both sections are written
  // straight from memory.
  if (auto written = sink.write(ids.data(), ids.size_bytes()); !written) return written;
  return sink.write(values.data(), values.size_bytes());
}

Result<StoreLayout> validate_store(std::span<const std::byte> file) {
  check_invariant(reinterpret_cast<uintptr_t>(file.data()) % alignof(uint64_t) == 0,
                  "a store file is validated from an 8-byte-aligned view");
  // Must precede every header load below, which reads up to byte 32 without further bounds checks.
  if (file.size() < kStoreHeaderSize) return corrupt("file too small");
  const std::byte* header = file.data();
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return corrupt("invalid magic");
  const uint32_t version = load<uint32_t>(header + 4);
  if (version != kStoreVersion) return corrupt("unsupported version: " + std::to_string(version));

  const uint64_t dimension = load<uint64_t>(header + 8);
  const uint64_t count = load<uint64_t>(header + 16);
  const uint32_t metric_code = load<uint32_t>(header + 24);
  const uint32_t reserved = load<uint32_t>(header + 28);
  if (!is_valid_metric_code(metric_code)) return corrupt("invalid metric in file");
  if (reserved != 0) return corrupt("reserved header bytes are not zero");
  // Dimension 0 is accepted for an empty store, whose declared length is just the 32-byte header.
  if (dimension == 0 && count != 0) return corrupt("zero dimension with vectors");
  if (dimension >= kDimensionLimit) return corrupt("dimension overflows a byte count");
  uint64_t length;
  if (!declared_length(dimension, count, &length)) return corrupt("size overflow");
  if (file.size() < length) return corrupt("file truncated");
  if (file.size() > length) return corrupt("file longer than its header declares");

  StoreLayout layout{dimension, count, static_cast<uint8_t>(metric_code)};
  // The section starts 4-aligned within the file, and the file view 8-aligned.
  const auto* values = reinterpret_cast<const float*>(header + layout.vectors_offset());
  // The product cannot wrap here, since declared_length has already bounded it below 2^62.
  if (!section_finite(values, dimension * count)) {
    return corrupt("corrupted file: vector values must be finite");
  }
  return layout;
}

}  // namespace lumora
