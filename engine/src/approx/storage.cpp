#include "approx/storage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "internal_fault.h"

namespace lumora {

namespace {

constexpr uint64_t kChunkBytes = 1 << 20;
constexpr uint64_t kMinReservedChunks = 4;
// Chunks start on a cache line so that short vectors do not straddle lines
// more than their length requires.
constexpr size_t kChunkAlignment = 64;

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
  for (uint64_t i = 0; i < vectors; ++i) storage.push(values.data() + i * dim);
  return storage;
}

float* ChunkedStorage::push_uninitialized() {
  if ((length_ & chunk_mask_) == 0) {
    // Bytes of one chunk: chunk_size * (dim + 1) * 4 <= max(1 MiB, dim * 4)
    // + 1 MiB / dim, far from overflowing since dim < 2^62.
    const size_t bytes = chunk_size_ * (dim_ + 1) * sizeof(float);
    const size_t rounded = (bytes + kChunkAlignment - 1) / kChunkAlignment * kChunkAlignment;
    Chunk chunk(static_cast<float*>(std::aligned_alloc(kChunkAlignment, rounded)));
    if (!chunk) throw std::bad_alloc();
    chunks_.push_back(std::move(chunk));
  }
  const uint64_t chunk = length_ >> chunk_shift_;
  check_invariant(chunk < chunks_.size(), "just ensured a chunk exists");
  return chunks_[chunk].get() + (length_++ & chunk_mask_) * dim_;
}

void ChunkedStorage::push(const float* vector) {
  float* stored = push_uninitialized();
  std::memcpy(stored, vector, dim_ * sizeof(float));
  if (norm_ != nullptr) *norm_slot(length_ - 1) = norm_(stored, dim_);
}

void ChunkedStorage::keep_norms(CosineNormFn norm) {
  norm_ = norm;
  for (uint64_t slot = 0; slot < length_; ++slot) *norm_slot(slot) = norm_(get(slot), dim_);
}

}  // namespace lumora
