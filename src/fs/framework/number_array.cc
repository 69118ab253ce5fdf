// Packed number arrays.
#include "fs/framework/number_array.h"

#include <algorithm>
#include <bit>

#include "fs/framework/fs_errors.h"

namespace resizer {

// Stores numbers at the bit width of the largest allowed value, packed across 64-bit words. Init
// has to come first, as it sets the width, mask and storage that Get and Set use to find an
// element. Shrink lowers only the count, so the remaining elements keep their values and the
// storage stays.
void NumberArray::Init(uint64_t count, uint64_t maximum) {
  if (count == 0 || maximum == 0) {
    words_.clear();
    words_.shrink_to_fit();
    count_ = count;
    bits_ = 0;
    mask_ = 0;
    maximum_ = 0;
    return;
  }
  const uint8_t bits = static_cast<uint8_t>(std::bit_width(maximum));
  // The word where the last element starts, plus one for the count and one spare: ten 7-bit
  // elements start their last at bit 63 and get 2 words.
  const uint64_t words = (uint64_t{bits} * (count - 1) / 64) + 2;
  if (count == count_ && bits == bits_ && words_.size() == words) {
    std::fill(words_.begin(), words_.end(), 0);
  } else {
    words_.assign(words, 0);
  }
  count_ = count;
  bits_ = bits;
  mask_ = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  maximum_ = maximum;
}

void NumberArray::Shrink(uint64_t count) {
  if (count > count_)
    ThrowInternal("Internal error: NumberArray::Shrink only shrinks",
                  OV_PLACE("NumberArray::Shrink"));
  count_ = count;
}

uint64_t NumberArray::Get(uint64_t i) const {
  if (i >= count_)
    ThrowInternal(count_ == 0 ? "Internal error: attempt to get element from empty array"
                              : "Internal error: invalid array index to get",
                  OV_PLACE("NumberArray::Get"));
  if (bits_ == 0) return 0;
  const uint64_t bit = i * bits_;
  const uint64_t w = bit / 64, shift = bit % 64;
  uint64_t v = words_[w] >> shift;
  // For that element shift is 63: one bit comes from the first word and six from the next.
  if (shift + bits_ > 64) v |= words_[w + 1] << (64 - shift);
  return v & mask_;
}

void NumberArray::Set(uint64_t i, uint64_t value) {
  if (i >= count_)
    ThrowInternal(count_ == 0 ? "Internal error: attempt to set element in empty array"
                              : "Internal error: invalid array index to set",
                  OV_PLACE("NumberArray::Set"));
  // This also keeps the value within its width, so the OR below cannot reach a neighbour's bits.
  if (value > maximum_)
    ThrowInternal("Internal error: invalid array value to set", OV_PLACE("NumberArray::Set"));
  if (bits_ == 0) return;
  const uint64_t bit = i * bits_;
  const uint64_t w = bit / 64, shift = bit % 64;
  words_[w] = (words_[w] & ~(mask_ << shift)) | (value << shift);
  if (shift + bits_ > 64) {
    const uint64_t high = 64 - shift;
    words_[w + 1] = (words_[w + 1] & ~(mask_ >> high)) | (value >> high);
  }
}

}  // namespace resizer
