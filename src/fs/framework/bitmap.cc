// Bit vectors, set-bit counting and the rank and select index.
#include "fs/framework/bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Stores bits in 64-bit words and answers how many are set in a range and where the nth set bit
// lies. Bitmap changes the bits and keeps those past the count in its last word clear.
// RankedBitmap takes running totals once, in its constructor, and combines them with CountSetBits
// at the edges of a range, so later changes to the bitmap would make its answers wrong. Rank and
// Select read the bits as bytes, through the table built here.
constexpr std::array<uint8_t, 256> MakeBitsPerByte() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    t[b] = static_cast<uint8_t>(std::popcount(static_cast<unsigned>(b)));
  return t;
}
constexpr std::array<uint8_t, 256> kBitsPerByte = MakeBitsPerByte();

// A multiple of 8, so that a block starts on a byte boundary, as the byte steps in Select need.
constexpr uint64_t kBlockBits = 128;

uint64_t WordsFor(uint64_t count) {
  return count == 0 ? 0 : (count - 1) / 64 + 1;
}

// Does no bounds check, and agrees with Bitmap::Get only where words are stored least significant
// byte first.
bool TestBit(const uint8_t* bytes, uint64_t i) {
  return (bytes[i / 8] >> (i % 8)) & 1;
}

}  // namespace

void InvalidBitmapIndex() {
  ThrowInternal("Internal error: invalid bitmap index", OV_PLACE("InvalidBitmapIndex"));
}

void Bitmap::Init(uint64_t count, uint64_t minimumBytes) {
  const uint64_t words = std::max(WordsFor(count), (minimumBytes + 7) / 8);
  words_.assign(words, 0);
  count_ = count;
}

void Bitmap::Assign(const Bitmap& other) {
  words_ = other.words_;
  count_ = other.count_;
}

uint64_t Bitmap::Word(uint64_t from) const {
  if (from >= count_) return 0;
  const uint64_t w = from / 64, shift = from % 64;
  uint64_t bits = words_[w] >> shift;
  // From 70, word 1 gives 58 bits and word 2 the upper 6. A shift of 0 is left out because
  // shifting by 64 is undefined.
  if (shift != 0 && w + 1 < words_.size()) bits |= words_[w + 1] << (64 - shift);
  if (count_ - from < 64) bits &= (uint64_t{1} << (count_ - from)) - 1;
  return bits;
}

void Bitmap::StoreWord(uint64_t k, uint64_t bits) {
  if (k >= WordsFor(count_)) InvalidBitmapIndex();
  const uint64_t left = count_ - k * 64;
  // With a count of 100, word 1 keeps 36 bits; the rest are dropped to keep the tail clear.
  words_[k] = left < 64 ? bits & ((uint64_t{1} << left) - 1) : bits;
}

void Bitmap::SetRange(uint64_t from, uint64_t to, bool value) {
  if (from >= to) return;
  if (to > count_) InvalidBitmapIndex();
  uint8_t* bytes = Bytes();
  while (from < to && from % 8 != 0) Set(from++, value);
  const uint64_t wholeEnd = to - to % 8;
  // A range inside one byte can leave from beyond wholeEnd, where the unsigned length would wrap.
  // For [5, 30), bits 5 to 7 are set singly, bytes 1 and 2 here, and 24 to 29 below.
  if (from < wholeEnd) {
    std::memset(bytes + from / 8, value ? 0xFF : 0, (wholeEnd - from) / 8);
    from = wholeEnd;
  }
  while (from < to) Set(from++, value);
}

void Bitmap::Shrink(uint64_t count) {
  if (count > count_)
    ThrowInternal("Internal error: Bitmap::Shrink only shrinks", OV_PLACE("Bitmap::Shrink"));
  const uint64_t wordEnd = WordsFor(count) * 64;
  const uint64_t clearTo = std::min(wordEnd, count_);
  // Only the new last word is cleaned: going from 200 to 70 clears bits 70 to 127, while later
  // words keep their storage and contents.
  for (uint64_t i = count; i < clearTo; ++i)
    Bytes()[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
  count_ = count;
}

uint64_t CountSetBits(const uint8_t* bytes, uint64_t from, uint64_t to) {
  if (from >= to) return 0;
  uint64_t n = 0;
  const uint64_t firstByte = from / 8, lastByte = (to - 1) / 8;
  if (firstByte == lastByte) {
    const unsigned mask = ((1u << (to - from)) - 1) << (from % 8);
    return kBitsPerByte[bytes[firstByte] & mask];
  }
  n += kBitsPerByte[bytes[firstByte] & (0xFFu << (from % 8)) & 0xFF];
  for (uint64_t b = firstByte + 1; b < lastByte; ++b) n += kBitsPerByte[bytes[b]];
  // Runs from 1 to 8, so an end on a byte boundary counts the whole last byte instead of none of
  // it.
  const unsigned tailBits = static_cast<unsigned>((to - 1) % 8 + 1);
  n += kBitsPerByte[bytes[lastByte] & ((1u << tailBits) - 1)];
  return n;
}

// Holds a reference, not a copy, so the bitmap must outlive this index.
RankedBitmap::RankedBitmap(const Bitmap& bitmap) : bitmap_(bitmap) {
  const uint64_t count = bitmap.Count();
  prefix_.assign(count / kBlockBits + 2, 0);
  for (uint64_t k = 0; k * kBlockBits < count; ++k) {
    const uint64_t from = k * kBlockBits;
    const uint64_t to = std::min(count, from + kBlockBits);
    prefix_[k + 1] = prefix_[k] + CountSetBits(bitmap.Bytes(), from, to);
  }
  // Entries past the last block repeat the total, so the counts never fall.
  const uint64_t blocks = (count + kBlockBits - 1) / kBlockBits;
  // Total reads the last element, so a spare one must hold the total too: 256 bits fill 2 blocks
  // but give 4 elements.
  std::fill(prefix_.begin() + static_cast<std::ptrdiff_t>(blocks) + 1, prefix_.end(),
            prefix_[blocks]);
}

uint64_t RankedBitmap::Rank(uint64_t from, uint64_t to) const {
  to = std::min(to, bitmap_.Count());
  if (from >= to) return 0;
  // Rounded up here and down below: [100, 400) counts bits 100 to 127, takes blocks 1 and 2 from
  // the prefix counts, then counts 384 to 399.
  const uint64_t firstWhole = (from + kBlockBits - 1) / kBlockBits;
  const uint64_t lastWhole = to / kBlockBits;
  if (firstWhole >= lastWhole) return CountSetBits(bitmap_.Bytes(), from, to);
  return CountSetBits(bitmap_.Bytes(), from, firstWhole * kBlockBits) +
         (prefix_[lastWhole] - prefix_[firstWhole]) +
         CountSetBits(bitmap_.Bytes(), lastWhole * kBlockBits, to);
}

uint64_t RankedBitmap::Select(uint64_t start, uint64_t n, uint64_t end) const {
  const uint64_t none = ~uint64_t{0};
  end = std::min(end, bitmap_.Count());
  const uint8_t* bytes = bitmap_.Bytes();
  uint64_t p = start;
  // Bits up to the first block boundary one by one.
  for (; p < end && p % kBlockBits != 0; ++p) {
    if (TestBit(bytes, p)) {
      if (n == 0) return p;
      --n;
    }
  }
  // Whole blocks: the one holding the bit is found by halving the prefix
  // counts, so a select costs the same wherever the bit lies.
  if (p + kBlockBits <= end) {
    const uint64_t first = p / kBlockBits, whole = end / kBlockBits;
    const uint64_t target = prefix_[first] + n;
    const auto begin = prefix_.begin() + static_cast<std::ptrdiff_t>(first) + 1;
    const auto stop = prefix_.begin() + static_cast<std::ptrdiff_t>(whole) + 1;
    // The last block whose prefix count is not above the target. With counts 0, 5, 9 and n = 7
    // from block 0, k is 1 and 2 set bits remain to be skipped there. If k equals whole, the
    // search goes on in the tail.
    const uint64_t k = static_cast<uint64_t>(std::upper_bound(begin, stop, target) - begin) + first;
    n = target - prefix_[k];
    p = k * kBlockBits;
    // In a full block the nth set bit is simply bit n.
    if (k < whole && prefix_[k + 1] - prefix_[k] == kBlockBits) return p + n;
  }
  // Whole bytes by the bits-per-byte table, then the last byte bit by bit.
  while (p + 8 <= end && kBitsPerByte[bytes[p / 8]] <= n) {
    n -= kBitsPerByte[bytes[p / 8]];
    p += 8;
  }
  for (; p < end; ++p) {
    if (TestBit(bytes, p)) {
      if (n == 0) return p;
      --n;
    }
  }
  return none;
}

uint64_t RankedBitmap::SelectNth(uint64_t n) const {
  return Select(0, n, bitmap_.Count());
}

// A null bitmap, or one too short for a position, counts as clear there, and a position set in
// both counts once.
uint64_t BitmapPair::CountSet(uint64_t from, uint64_t to) const {
  const uint64_t lo = std::max(from, begin), hi = std::min(to, end);
  uint64_t n = 0;
  for (uint64_t i = lo; i < hi; ++i) {
    const bool a = first && i < first->Count() && TestBit(first->Bytes(), i);
    const bool b = second && i < second->Count() && TestBit(second->Bytes(), i);
    n += (a || b) ? 1 : 0;
  }
  return n;
}

}  // namespace resizer
