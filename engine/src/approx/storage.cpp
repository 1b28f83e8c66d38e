#include "approx/storage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "huge_pages.h"
#include "internal_fault.h"

namespace lumora {

namespace {

constexpr uint64_t kChunkBytes = 1 << 20;
constexpr uint64_t kMinReservedChunks = 4;
// Chunks start on a cache line so that short vectors do not straddle lines
// more than their length requires.
constexpr size_t kChunkAlignment = 64;
// The largest block a push allocates ahead of its vectors.
constexpr uint64_t kMaxBlockBytes = uint64_t{32} << 20;

uint64_t chunks_for(uint64_t vectors, uint64_t chunk_size) {
  return vectors / chunk_size + (vectors % chunk_size != 0);
}

}  // namespace

uint64_t ChunkedStorage::chunk_size_for(uint64_t dim) {
  // dim < 2^62 (checked at construction), so dim * 4 cannot overflow.
  const uint64_t bytes = dim * sizeof(float);
  const uint64_t per_chunk = bytes <= kChunkBytes ? kChunkBytes / bytes : 0;
  return std::bit_floor(std::max<uint64_t>(per_chunk, 1));
}

ChunkedStorage::ChunkedStorage(uint64_t dim)
    : dim_(dim), chunk_size_(chunk_size_for(dim)), chunk_mask_(chunk_size_ - 1),
      norms_offset_(chunk_size_ * dim),
      chunk_shift_(static_cast<uint32_t>(std::countr_zero(chunk_size_))) {}

ChunkedStorage::ChunkedStorage(uint64_t dim, uint64_t capacity_hint, CosineNormFn norm)
    : ChunkedStorage(dim) {
  chunks_.reserve(std::max(chunks_for(capacity_hint, chunk_size_), kMinReservedChunks));
  norm_ = norm;
}

ChunkedStorage ChunkedStorage::from_flat(uint64_t dim, std::span<const float> values,
                                         CosineNormFn norm) {
  const uint64_t vectors = values.size() / dim;
  ChunkedStorage storage(dim);
  storage.norm_ = norm;
  const uint64_t wanted = chunks_for(vectors, storage.chunk_size_);
  storage.chunks_.reserve(vectors > 0 ? std::max(wanted, kMinReservedChunks) : 0);
  storage.allocate_chunks(vectors);
  for (uint64_t i = 0; i < vectors; ++i) storage.push(values.data() + i * dim);
  return storage;
}

void ChunkedStorage::allocate_chunks(uint64_t slots) {
  const uint64_t wanted = chunks_for(slots, chunk_size_);
  if (wanted <= chunks_.size()) return;
  const uint64_t added = wanted - chunks_.size();
  // One chunk: chunk_size * (dim + 1) floats <= max(1 MiB, dim * 4) + 1 MiB
  // / dim bytes, far from overflowing since dim < 2^62; the block's size is
  // bounded by the vectors the caller is about to store.
  const size_t bytes = chunk_size_ * (dim_ + 1) * sizeof(float);
  const size_t stride = (bytes + kChunkAlignment - 1) / kChunkAlignment * kChunkAlignment;
  // Geometric growth keeps one-chunk-at-a-time pushes amortised.
  if (wanted > chunks_.capacity()) chunks_.reserve(std::max<uint64_t>(wanted, 2 * chunks_.capacity()));
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<size_t>(4, 2 * blocks_.size()));
  Block block(static_cast<float*>(std::aligned_alloc(kChunkAlignment, added * stride)));
  if (!block) throw std::bad_alloc();
  if (added > 1) advise_huge_pages(block.get(), added * stride);
  for (uint64_t i = 0; i < added; ++i) chunks_.push_back(block.get() + i * stride / sizeof(float));
  blocks_.push_back(std::move(block));
}

const float* ChunkedStorage::push(const float* vector) {
  if ((length_ >> chunk_shift_) == chunks_.size()) {
    // Chunks come in blocks that double the storage, up to kMaxBlockBytes
    // (always at least one chunk), so a growing index's vectors sit in huge
    // pages too; pages ahead of the last vector are never touched.
    const uint64_t chunk_bytes = chunk_size_ * (dim_ + 1) * sizeof(float);
    const uint64_t most = std::max<uint64_t>(1, kMaxBlockBytes / chunk_bytes);
    const uint64_t ahead = std::clamp<uint64_t>(chunks_.size(), 1, most);
    allocate_chunks((chunks_.size() + ahead) * chunk_size_);
  }
  const uint64_t chunk = length_ >> chunk_shift_;
  check_invariant(chunk < chunks_.size(), "just ensured a chunk exists");
  const uint64_t slot = length_++;
  float* stored = chunks_[chunk] + (slot & chunk_mask_) * dim_;
  std::memcpy(stored, vector, dim_ * sizeof(float));
  // Taken while the copy is in cache.
  if (norm_ != nullptr) *norm_slot(slot) = norm_(stored, dim_);
  return stored;
}

void ChunkedStorage::truncate(uint64_t length) {
  check_invariant(length <= length_, "truncating storage to more than it holds");
  length_ = length;
}

void ChunkedStorage::keep_norms(CosineNormFn norm) {
  if (norm == norm_) return;  // every stored vector's norm is already norm's
  norm_ = norm;
  for (uint64_t slot = 0; slot < length_; ++slot) *norm_slot(slot) = norm_(get(slot), dim_);
}

}  // namespace lumora
