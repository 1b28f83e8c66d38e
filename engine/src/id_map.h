// IdMap: an open-addressing hash map keyed by 64-bit ids.
//
// Every map draws its own random hash seed, so no two maps (and no two
// processes) share a probe layout. Linear probing with backward-shift
// deletion keeps the table free of tombstones. The iteration order is the
// table order and carries no meaning.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "try_reserve.h"

namespace lumora {

// A fresh random 64-bit value for seeding one map.
uint64_t fresh_map_seed();

template <typename Value>
class IdMap {
 public:
  IdMap() : seed_(fresh_map_seed()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Makes room for `count` entries without further growth. Reports an
  // allocation failure instead of throwing.
  bool try_reserve(size_t count) { return lumora::try_reserve(*this, count); }

  void reserve(size_t count) {
    if (count <= max_load(capacity())) return;
    size_t wanted = 16;
    while (max_load(wanted) < count) {
      // Doubling past the top bit would wrap to zero and never end.
      if (wanted > slots_.max_size() / 2) throw std::length_error("IdMap::reserve");
      wanted *= 2;
    }
    rehash(wanted);
  }

  const Value* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = next(i)) {
      if (!used_[i]) return nullptr;
      if (slots_[i].first == key) return &slots_[i].second;
    }
  }
  Value* find(uint64_t key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Inserts key -> value. Returns false (and changes nothing) when the key is
  // already present.
  bool insert(uint64_t key, Value value) {
    if (size_ + 1 > max_load(capacity())) rehash(capacity() == 0 ? 16 : capacity() * 2);
    size_t i = home(key);
    for (; used_[i]; i = next(i)) {
      if (slots_[i].first == key) return false;
    }
    used_[i] = 1;
    slots_[i] = {key, std::move(value)};
    ++size_;
    return true;
  }

  // Inserts or overwrites.
  void assign(uint64_t key, Value value) {
    if (Value* existing = find(key)) {
      *existing = std::move(value);
    } else {
      insert(key, std::move(value));
    }
  }

  // Removes the key, moving its value to *removed when given. Returns false
  // when the key was absent.
  bool erase(uint64_t key, Value* removed = nullptr) {
    if (size_ == 0) return false;
    size_t i = home(key);
    for (;; i = next(i)) {
      if (!used_[i]) return false;
      if (slots_[i].first == key) break;
    }
    if (removed) *removed = std::move(slots_[i].second);
    // Backward shift: pull later members of the probe run into the hole.
    size_t hole = i;
    for (size_t j = next(hole); used_[j]; j = next(j)) {
      const size_t want = home(slots_[j].first);
      // Move j into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (!stays) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    used_[hole] = 0;
    --size_;
    return true;
  }

  void clear() {
    std::fill(used_.begin(), used_.end(), 0);
    size_ = 0;
  }

  // Calls fn(key, value) for every entry, in table order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (size_t i = 0; i < used_.size(); ++i) {
      if (used_[i]) fn(slots_[i].first, slots_[i].second);
    }
  }

 private:
  size_t capacity() const { return used_.size(); }
  // At most 7/8 full keeps probe runs short.
  static size_t max_load(size_t capacity) { return capacity - capacity / 8; }
  size_t next(size_t i) const { return (i + 1) & (capacity() - 1); }

  size_t home(uint64_t key) const {
    // A strong 64-bit mixer over the seeded key; the low bits pick the slot.
    uint64_t x = key ^ seed_;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<size_t>(x) & (capacity() - 1);
  }

  void rehash(size_t new_capacity) {
    std::vector<std::pair<uint64_t, Value>> old_slots(new_capacity);
    std::vector<uint8_t> old_used(new_capacity, 0);
    old_slots.swap(slots_);  // slots_ is now the empty new table
    old_used.swap(used_);
    size_ = 0;
    for (size_t i = 0; i < old_used.size(); ++i) {
      if (old_used[i]) insert(old_slots[i].first, std::move(old_slots[i].second));
    }
  }

  uint64_t seed_;
  size_t size_ = 0;
  std::vector<std::pair<uint64_t, Value>> slots_;
  std::vector<uint8_t> used_;
};

struct NoValue {};

// A set of ids, sharing the map's table.
class IdSet {
 public:
  bool try_reserve(size_t count) { return map_.try_reserve(count); }
  void reserve(size_t count) { map_.reserve(count); }
  bool insert(uint64_t id) { return map_.insert(id, NoValue{}); }
  bool contains(uint64_t id) const { return map_.contains(id); }
  size_t size() const { return map_.size(); }

 private:
  IdMap<NoValue> map_;
};

}  // namespace lumora
