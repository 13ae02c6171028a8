// KeyTable: a hash table from numeric keys below 2^48 to values, held flat in one array.
//
// The tally pass keeps its working sets and `firstSeen` in these: a local endpoint with a
// one-colon text (an IPv4 address and a port) fits one 48-bit key, so a look-up hashes one
// number and usually touches one cache line, and no entry has an allocation of its own.
// Open addressing with linear probing, kept at most half full; erased entries leave a
// marker that later insertions reuse and the next rebuild drops.
//
// A plain value type: not safe for concurrent use; its owner provides any locking.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace conntally::metrics::internal {

template <typename V>
class KeyTable {
 public:
  // Every key must be below kKeyLimit.
  static constexpr std::uint64_t kKeyLimit = std::uint64_t{1} << 48;

  // Room for `expected` entries before the first rebuild, and no more: the fewer slots,
  // the more of them stay in the cache.
  explicit KeyTable(std::size_t expected = 0) { Rebuild(std::bit_ceil(std::max(kMinCapacity, 2 * expected + 2))); }

  // The value of `key`, added as `value` when the key is absent; `second` tells whether it
  // was added. The pointer stays valid until the table is next changed.
  std::pair<V*, bool> TryEmplace(std::uint64_t key, const V& value) {
    if ((size_ + erased_ + 1) * 2 > slots_.size()) Rebuild(CapacityFor(size_ + 1));
    Slot* reusable = nullptr;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == key) return {&slot.value, false};
      if (slot.key == kErased) {
        if (reusable == nullptr) reusable = &slot;
        continue;
      }
      if (slot.key == kEmpty) {
        Slot& target = reusable != nullptr ? *reusable : slot;
        if (reusable != nullptr) --erased_;
        target.key = key;
        target.value = value;
        ++size_;
        return {&target.value, true};
      }
    }
  }

  // The value of `key`, or null when it is absent. Valid until the table is next changed.
  const V* Find(std::uint64_t key) const {
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == kEmpty) return nullptr;
    }
  }

  bool Contains(std::uint64_t key) const {
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return true;
      if (slots_[i].key == kEmpty) return false;
    }
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.key < kKeyLimit) f(slot.key, slot.value);
    }
  }

  // Removes every entry for which erase(key, value) is true; calls it once per entry.
  template <typename F>
  void EraseIf(F&& erase) {
    for (Slot& slot : slots_) {
      if (slot.key < kKeyLimit && erase(slot.key, std::as_const(slot.value))) {
        slot.key = kErased;
        --size_;
        ++erased_;
      }
    }
    // Drop the markers once they are many, and give back room after a large table empties.
    if (erased_ * 4 > slots_.size() || (slots_.size() > kMinCapacity && size_ * 8 < slots_.size())) {
      Rebuild(CapacityFor(size_));
    }
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kErased = kEmpty - 1;
  static constexpr std::size_t kMinCapacity = 16;

  struct Slot {
    std::uint64_t key;
    V value;
  };

  // Slots for n entries at most a third full, so that at least a sixth of the slots fill
  // (entries or erased markers) before the next rebuild. A quarter full, the long-lived
  // `firstSeen` would hold twice the memory for its endpoints at some sizes: 1 MiB instead
  // of half of it for 10,000 of them.
  static std::size_t CapacityFor(std::size_t n) { return std::bit_ceil(std::max(kMinCapacity, 3 * n)); }

  // Fibonacci hashing: the top bits of the key times 2^64 / golden ratio.
  std::size_t Home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Rebuild(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{kEmpty, V{}});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    erased_ = 0;
    for (const Slot& slot : old) {
      if (slot.key >= kKeyLimit) continue;
      std::size_t i = Home(slot.key);
      while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;
};

}  // namespace conntally::metrics::internal
