// Unsigned numbers of one width packed into 64-bit words.
//
// Element i occupies bits [i * bits, (i + 1) * bits) of the word sequence,
// least significant bits first, and may straddle two words; one spare word
// keeps the read of the word after an element's first word inside storage.
// An array with maximum value 0 has width 0, no storage, and reads 0.
#pragma once

#include <cstdint>
#include <vector>

namespace resizer {

class NumberArray {
 public:
  // `count` elements of 0, each wide enough for `maximum`.
  void Init(uint64_t count, uint64_t maximum);
  void Shrink(uint64_t count);
  uint64_t Get(uint64_t i) const;
  void Set(uint64_t i, uint64_t value);

  uint64_t Count() const { return count_; }
  uint8_t Bits() const { return bits_; }
  uint64_t Maximum() const { return maximum_; }
  uint64_t StorageBytes() const { return words_.size() * 8; }

 private:
  uint64_t count_ = 0;
  uint8_t bits_ = 0;
  uint64_t mask_ = 0;
  uint64_t maximum_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace resizer
