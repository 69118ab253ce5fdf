// Bit vectors for used-block maps of volumes with billions of blocks.
//
// Bitmap: bit i is bit (i mod 8) of byte (i div 8), least significant bit
// first; storage is whole 64-bit words and the bits past the count in the
// last word are kept clear. RankedBitmap: a read-only rank and select index
// over a Bitmap, one prefix count per 128 bits. BitmapPair: the union of two
// bitmaps inside a window. Every index past the count is an internal error.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace resizer {

// Throws "Internal error: invalid bitmap index"; for callers' own bounds checks.
[[noreturn]] void InvalidBitmapIndex();

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  // `count` clear bits in storage of at least `minimumBytes` bytes.
  void Init(uint64_t count, uint64_t minimumBytes = 0);
  void Assign(const Bitmap& other);
  // Sets or clears [from, to); nothing when from >= to.
  void SetRange(uint64_t from, uint64_t to, bool value);
  // Lowers the count, clearing the dropped bits of the new last word.
  void Shrink(uint64_t count);
  // Hands the contents over by exchanging them with `other`.
  void Swap(Bitmap& other) { words_.swap(other.words_), std::swap(count_, other.count_); }

  uint64_t Count() const { return count_; }
  bool Get(uint64_t i) const;
  void Set(uint64_t i, bool value);
  // Bits [from, from + 64) as one word, bit j for index from + j; the bits
  // at and past the count read as clear.
  uint64_t Word(uint64_t from) const;
  // Sets the 64 bits of [64 k, 64 k + 64) from `bits`, bit j for index
  // 64 k + j; bits at and past the count are dropped.
  void StoreWord(uint64_t k, uint64_t bits);
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  uint64_t StorageBytes() const { return words_.size() * 8; }

 private:
  uint64_t count_ = 0;
  std::vector<uint64_t> words_;
};

// Inline: the resizes and checks test and set bits in their inner loops.
inline bool Bitmap::Get(uint64_t i) const {
  if (i >= count_) InvalidBitmapIndex();
  return (words_[i / 64] >> (i % 64)) & 1;
}

inline void Bitmap::Set(uint64_t i, bool value) {
  if (i >= count_) InvalidBitmapIndex();
  const uint64_t mask = uint64_t{1} << (i % 64);
  if (value)
    words_[i / 64] |= mask;
  else
    words_[i / 64] &= ~mask;
}

// Set bits in [from, to) of a byte array; 0 when from >= to.
uint64_t CountSetBits(const uint8_t* bytes, uint64_t from, uint64_t to);

class RankedBitmap {
 public:
  explicit RankedBitmap(const Bitmap& bitmap);
  // Set bits in [from, min(to, count)).
  uint64_t Rank(uint64_t from, uint64_t to) const;
  // The position p in [start, min(end, count)) with bit p set and exactly n
  // set bits in [start, p); all ones when there is none.
  uint64_t Select(uint64_t start, uint64_t n, uint64_t end) const;
  // The position of the set bit with n set bits before it in the whole
  // bitmap; all ones when there are not that many.
  uint64_t SelectNth(uint64_t n) const;
  // Set bits in the whole bitmap.
  uint64_t Total() const { return prefix_.back(); }

 private:
  const Bitmap& bitmap_;
  std::vector<uint64_t> prefix_;  // prefix_[k]: set bits in the first k blocks of 128
};

struct BitmapPair {
  const Bitmap* first = nullptr;
  const Bitmap* second = nullptr;
  uint64_t begin = 0;
  uint64_t end = 0;
  // Positions in [max(from, begin), min(to, end)) set in either bitmap.
  uint64_t CountSet(uint64_t from, uint64_t to) const;
};

}  // namespace resizer
