// ChunkedStorage: the vectors of a graph index, one per slot, in chunks that
// never move once allocated.
//
// The vector of slot s lies in chunk s >> chunk_shift, starting at float
// (s & chunk_mask) * dim of that chunk. A chunk holds at most 1 MiB of
// vectors, rounded down to a power of two, and at least one vector; it is
// allocated whole, in a block with the chunks after it: a push that needs a
// new chunk allocates as many as the storage has (doubling it, up to 32 MiB
// at a time), and allocate_chunks all those a load needs. Growing the
// index therefore never copies a stored vector, and pointers returned by
// get() stay valid for the life of the storage.
//
// After its vectors a chunk has room for one float per slot: the cosine norm
// of each vector (metric.h), kept when the storage was given a norm kernel,
// so that COSINE distances need only the inner product. While a kernel is
// set, every stored vector's norm is its result.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "metric.h"

namespace lumora {

class ChunkedStorage {
 public:
  // Picks the chunk size for `dim` and reserves the chunk list for
  // max(ceil(capacity_hint / chunk_size), 4) chunks. Allocates no vector
  // memory. With `norm` set, every stored vector's norm is kept.
  ChunkedStorage(uint64_t dim, uint64_t capacity_hint, CosineNormFn norm = nullptr);

  // Builds the storage from slot-major floats; a trailing incomplete vector
  // is ignored.
  static ChunkedStorage from_flat(uint64_t dim, std::span<const float> values,
                                  CosineNormFn norm = nullptr);

  ChunkedStorage(ChunkedStorage&&) noexcept = default;
  ChunkedStorage& operator=(ChunkedStorage&&) noexcept = default;

  // Appends `vector` (dim floats) at slot length(), and its norm when kept;
  // returns the stored copy.
  const float* push(const float* vector);

  // Drops the vectors of slots `length` and up (length <= length()); their
  // chunks stay allocated for the pushes that follow.
  void truncate(uint64_t length);

  // From now on keeps the norm of every vector, computing it for those
  // already stored unless `norm` is the kernel that already keeps them.
  void keep_norms(CosineNormFn norm);

  // Allocates every chunk slots below `slots` fall into that does not exist
  // yet, as one block advised for huge pages: filling a large storage at
  // once then takes a few large page faults instead of one per 4 KiB.
  // Throws std::bad_alloc.
  void allocate_chunks(uint64_t slots);

  // The vector of `slot`; slot < length().
  const float* get(uint64_t slot) const {
    return chunks_[slot >> chunk_shift_] + (slot & chunk_mask_) * dim_;
  }

  // The kept norm of `slot`'s vector; slot < length(), norms kept.
  float norm(uint64_t slot) const { return *norm_address(slot); }
  const float* norm_address(uint64_t slot) const {
    return chunks_[slot >> chunk_shift_] + norms_offset_ + (slot & chunk_mask_);
  }

  // get() and norm() over a copy of the chunk geometry, for hot loops that
  // would otherwise re-read it after every opaque call. Valid until the next
  // push.
  class View {
   public:
    const float* get(uint64_t slot) const {
      return chunks_[slot >> shift_] + (slot & mask_) * dim_;
    }
    float norm(uint64_t slot) const { return *norm_address(slot); }
    const float* norm_address(uint64_t slot) const {
      return chunks_[slot >> shift_] + norms_offset_ + (slot & mask_);
    }

   private:
    friend class ChunkedStorage;
    float* const* chunks_;
    uint64_t dim_, mask_, norms_offset_;
    uint32_t shift_;
  };
  View view() const {
    View view;
    view.chunks_ = chunks_.data();
    view.dim_ = dim_;
    view.mask_ = chunk_mask_;
    view.norms_offset_ = norms_offset_;
    view.shift_ = chunk_shift_;
    return view;
  }

  uint64_t dim() const { return dim_; }
  uint64_t length() const { return length_; }
  uint64_t chunk_size() const { return chunk_size_; }
  // Chunks holding at least one vector (more may be allocated ahead).
  uint64_t chunk_count() const { return (length_ + chunk_size_ - 1) >> chunk_shift_; }
  bool keeps_norms() const { return norm_ != nullptr; }

  // Vectors per chunk for `dim`: the largest power of two not above
  // 1 MiB / (dim * 4 bytes), and at least 1.
  static uint64_t chunk_size_for(uint64_t dim);

 private:
  // Sets the chunk geometry for `dim`; reserves nothing.
  explicit ChunkedStorage(uint64_t dim);

  float* norm_slot(uint64_t slot) {
    return chunks_[slot >> chunk_shift_] + norms_offset_ + (slot & chunk_mask_);
  }

  struct FreeBlock {
    void operator()(float* block) const { std::free(block); }
  };
  using Block = std::unique_ptr<float[], FreeBlock>;

  std::vector<float*> chunks_;  // each chunk's start, in one of the blocks
  std::vector<Block> blocks_;   // the allocations, each one chunk or more
  uint64_t dim_;
  uint64_t chunk_size_;
  uint64_t chunk_mask_;
  uint64_t norms_offset_;  // chunk_size * dim: where a chunk's norms start
  CosineNormFn norm_ = nullptr;
  uint64_t length_ = 0;
  uint32_t chunk_shift_;
};

}  // namespace lumora
