// Bitmaps, rank and select, number arrays, raw buffers and checksums,
// checked against brute force and the published check values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/checksums.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/number_array.h"
#include "fs/framework/raw_buffer.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// The text of the internal error (0x70001) that `f` throws.
template <typename F>
std::string InternalText(F f) {
  // The caught error tests false when `f` threw nothing; "no error" then makes the caller's
  // comparison of texts fail readably. EXPECT is used since gtest's ASSERT needs a function
  // returning void.
  Common::Error e = fstest::Catch(f);
  EXPECT_EQ(e.Code(), kErrInternal);
  return e ? fstest::Text(e) : "no error";
}

TEST(Bitmap, StorageIsWholeWordsAndShrinkClearsOnlyTheDroppedBitsOfTheLastWord) {
  Bitmap b;
  b.Init(65);
  // 65 bits need two 64-bit words, so 16 bytes rather than the 9 that would just hold them.
  EXPECT_EQ(b.StorageBytes(), 16u);
  b.SetRange(0, 65, true);
  // Byte 7 holds bits 56..63, of which 56..59 survive: 0x0F. Bit 64 lies in the next word, which
  // Shrink does not touch.
  b.Shrink(60);
  EXPECT_EQ(b.Count(), 60u);
  EXPECT_EQ(b.Bytes()[7], 0x0F);   // bits 60..63 cleared
  EXPECT_EQ(b.Bytes()[8] & 1, 1);  // bit 64 left in storage
  // Growing is refused even by one bit that the storage has room for: growing back to 65 would
  // bring the stale bit 64 into view.
  EXPECT_EQ(InternalText([&] { b.Shrink(61); }), "Internal error: Bitmap::Shrink only shrinks");
}

TEST(Bitmap, SetRangeMatchesBitByBitAndRefusesRangesPastTheCount) {
  // A fixed seed makes the same sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint64_t n = 1 + rng() % 300;
    Bitmap b;
    b.Init(n);
    std::vector<bool> model(n);
    for (int op = 0; op < 5; ++op) {
      // Both ends may equal n, and `from` may lie above `to`. The model's loop then changes
      // nothing, so SetRange must take a reversed range as an empty one.
      uint64_t from = rng() % (n + 1), to = rng() % (n + 1);
      const bool v = rng() & 1;
      b.SetRange(from, to, v);
      for (uint64_t i = from; i < to; ++i) model[i] = v;
    }
    for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(b.Get(i), model[i]) << n << " " << i;
    // Counted from the raw bytes, so the storage itself is checked and not only what Get makes of
    // it.
    EXPECT_EQ(CountSetBits(b.Bytes(), 0, n),
              static_cast<uint64_t>(std::count(model.begin(), model.end(), true)));
  }
  Bitmap b;
  b.Init(10);
  b.SetRange(3, 3, true);
  EXPECT_EQ(CountSetBits(b.Bytes(), 0, 10), 0u);
  // The end is exclusive, so 10 would be the last one allowed; 11 is refused although the word has
  // room for it.
  EXPECT_EQ(InternalText([&] { b.SetRange(0, 11, false); }),
            "Internal error: invalid bitmap index");
  EXPECT_EQ(InternalText([&] { b.Get(10); }), "Internal error: invalid bitmap index");
}

TEST(RankedBitmap, RankAndSelectAgreeWithBruteForce) {
  std::mt19937 rng(11);
  // 0.0 and 1.0 give bitmaps with no bit and with every bit set; 0.02 and 0.97 give long runs of
  // equal bits.
  for (double density : {0.0, 0.02, 0.5, 0.97, 1.0}) {
    const uint64_t n = 1000 + rng() % 700;
    Bitmap b;
    b.Init(n);
    std::bernoulli_distribution bit(density);
    std::vector<uint64_t> set;
    for (uint64_t i = 0; i < n; ++i) {
      if (bit(rng)) {
        b.Set(i, true);
        set.push_back(i);
      }
    }
    RankedBitmap r(b);
    for (int q = 0; q < 400; ++q) {
      // The ends may pass the last bit by up to nine and may be reversed: Rank must stop at the
      // count and give 0 for a reversed range.
      const uint64_t from = rng() % (n + 10), to = rng() % (n + 10);
      uint64_t expect = 0;
      for (uint64_t p : set) expect += (p >= from && p < to) ? 1 : 0;
      ASSERT_EQ(r.Rank(from, to), expect) << from << ".." << to;
      // Select: the k-th set bit at or after `from` and below `to`.
      const uint64_t k = rng() % 300;
      // All ones stands for "no such bit", and k counts from 0. With bits 5, 9 and 12 set, from 6
      // and k 1 the answer is 12 when `to` is 20, and none when `to` is 12.
      uint64_t want = ~uint64_t{0}, seen = 0;
      for (uint64_t p : set) {
        if (p < from || p >= to) continue;
        if (seen++ == k) {
          want = p;
          break;
        }
      }
      ASSERT_EQ(r.Select(from, k, to), want) << density << " " << from << " " << k << " " << to;
    }
    // The whole-bitmap select and total, also for bit counts that end on a
    // block boundary.
    ASSERT_EQ(r.Total(), set.size());
    // The last round asks for one bit more than there are, which must give none.
    for (uint64_t k = 0; k <= set.size(); ++k)
      ASSERT_EQ(r.SelectNth(k), k < set.size() ? set[k] : ~uint64_t{0}) << density << " " << k;
  }
  // With every bit set the k-th set bit is bit k, so the last answer is n - 1 and asking for n
  // finds none.
  for (uint64_t n : {128u, 256u, 1u}) {
    Bitmap b;
    b.Init(n);
    b.SetRange(0, n, true);
    RankedBitmap r(b);
    EXPECT_EQ(r.Total(), n);
    EXPECT_EQ(r.SelectNth(n - 1), n - 1);
    EXPECT_EQ(r.SelectNth(n), ~uint64_t{0});
  }
}

TEST(RankedBitmap, SelectBeyondTheEndIsNone) {
  Bitmap b;
  b.Init(300);
  b.Set(200, true);
  RankedBitmap r(b);
  // The upper end is exclusive: bit 200 is found only once `to` is 201.
  EXPECT_EQ(r.Select(10, 0, 200), ~uint64_t{0});
  EXPECT_EQ(r.Select(10, 0, 201), 200u);
}

TEST(BitmapPair, CountsTheUnionInsideTheWindow) {
  Bitmap a, b;
  a.Init(10);
  b.Init(20);
  a.SetRange(0, 5, true);
  b.SetRange(3, 15, true);
  BitmapPair pair{&a, &b, 2, 18};
  // The union is 0..14 and the window starts at 2, which leaves 13 bits. Bits 3 and 4 are in both
  // maps and count once; adding the two counts would give 15.
  EXPECT_EQ(pair.CountSet(0, 100), 13u);  // 2..14
  // Bit 12 is past the end of `a`, which has 10 bits, so `b` alone must answer for it.
  EXPECT_EQ(pair.CountSet(12, 13), 1u);
}

TEST(NumberArray, WidthsStraddlingAndErrors) {
  NumberArray a;
  // The second argument is the largest value, not a width: 5 needs three bits.
  a.Init(100, 5);
  EXPECT_EQ(a.Bits(), 3);
  std::vector<uint64_t> model(100);
  for (uint64_t i = 0; i < 100; ++i) {
    model[i] = (i * 7) % 6;
    a.Set(i, model[i]);
  }
  for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(a.Get(i), model[i]);  // element 21 spans bits 63..65
  // 6 would fit in three bits, but the limit is the largest value given to Init.
  EXPECT_EQ(InternalText([&] { a.Set(3, 6); }), "Internal error: invalid array value to set");
  EXPECT_EQ(InternalText([&] { a.Get(100); }), "Internal error: invalid array index to get");
  EXPECT_EQ(InternalText([&] { a.Shrink(101); }),
            "Internal error: NumberArray::Shrink only shrinks");

  NumberArray wide;
  wide.Init(9, ~uint64_t{0} >> 1);  // 63-bit elements cross every word
  for (uint64_t i = 0; i < 9; ++i) wide.Set(i, (~uint64_t{0} >> 1) - i * 12345);
  for (uint64_t i = 0; i < 9; ++i) EXPECT_EQ(wide.Get(i), (~uint64_t{0} >> 1) - i * 12345);

  NumberArray none;
  none.Init(1, 0);  // the answer of a processor without a metadata map
  EXPECT_EQ(none.Count(), 1u);
  EXPECT_EQ(none.Get(0), 0u);
  NumberArray empty;
  // Without Init even index 0 is refused, with a message of its own, unlike the one-element array
  // above whose largest value is 0.
  EXPECT_EQ(InternalText([&] { empty.Set(0, 0); }),
            "Internal error: attempt to set element in empty array");
}

TEST(Checksums, CheckValuesAndContinuation) {
  const std::string nine = "123456789";
  EXPECT_EQ(Crc32cUpdate(nine.data(), nine.size(), 0), 0xE3069283u);
  EXPECT_EQ(Crc64Update(nine.data(), nine.size()), 0xAE8B14860A799888ull);
  // The result for the first four bytes is the start value for the other five, so a caller can sum
  // data in pieces without undoing the final inversion itself.
  const uint32_t head = Crc32cUpdate(nine.data(), 4, 0);
  EXPECT_EQ(Crc32cUpdate(nine.data() + 4, 5, head), 0xE3069283u);
  EXPECT_EQ(Crc32cUpdate(nullptr, 0, 0), 0u);
  // Long and unaligned runs, in pieces that split the eight-byte steps,
  // against the CRC computed bit by bit.
  std::vector<uint8_t> bytes(4099);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  // CRC-32C starts from all ones and is inverted at the end. Each byte goes in lowest bit first,
  // hence the right shift and the bit-reversed polynomial.
  uint32_t bitwise = ~0u;
  for (uint8_t b : bytes) {
    bitwise ^= b;
    for (int k = 0; k < 8; ++k) bitwise = (bitwise >> 1) ^ (bitwise & 1 ? 0x82F63B78u : 0u);
  }
  bitwise = ~bitwise;
  EXPECT_EQ(Crc32cUpdate(bytes.data(), bytes.size(), 0), bitwise);
  // 13 is no multiple of eight, so the second piece starts inside what was an eight-byte step of
  // the whole run.
  const uint32_t first = Crc32cUpdate(bytes.data() + 0, 13, 0);
  EXPECT_EQ(Crc32cUpdate(bytes.data() + 13, bytes.size() - 13, first), bitwise);
}

TEST(RawBuffer, AlignedAndGrowsKeepingContent) {
  RawBuffer b;
  b.Allocate(1000, 4096);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 4096, 0u);
  EXPECT_GE(b.Capacity(), 1000u);
  std::memset(b.Data(), 0x5A, 1000);
  // The first number is how many bytes of content must survive the move, the second the capacity
  // wanted; byte 999 is the last one kept.
  b.Reserve(1000, 5000);
  EXPECT_GE(b.Capacity(), 5000u);
  EXPECT_EQ(b.Data()[999], 0x5A);
  const uint64_t before = b.Capacity();
  b.Reserve(10, 100);  // enough already: unchanged
  EXPECT_EQ(b.Capacity(), before);
}

TEST(ErrorClasses, FixedCodesAndMessagesAndTheNewHandlerIsRestored) {
  const std::pair<Common::Error, const char*> cases[] = {
      {InvalidFileSystem(OV_PLACE("t")), "Invalid format."},
      {ResizeRequired(OV_PLACE("t")), "Resizing is unavailable."},
      {Canceled(OV_PLACE("t")), "Operation canceled by user."},
      {SectorSizeMismatch(OV_PLACE("t")), "Sector size mismatch."},
      {ErrorInSuperblock(kErrLimitOf32Bit, OV_PLACE("t")),
       "File system is too large for 32-bit version."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(Common::ErrorModuleOf(error.Code()), 7u);
    std::string got;
    // The messages are plain ASCII, so narrowing each unit loses nothing.
    for (char16_t c : error.Text()) got.push_back(static_cast<char>(c));
    EXPECT_EQ(got, text);
  }
  // The new handler belongs to the whole process, so the test compares with the one it found.
  const std::new_handler before = std::get_new_handler();
  {
    NewHandlerGuard outer;
    EXPECT_NE(std::get_new_handler(), before);
    { NewHandlerGuard inner; }
    // The end of the inner guard must bring back the outer guard's handler, not the one from
    // before both.
    EXPECT_NE(std::get_new_handler(), before);
    try {
      // Calling the handler directly stands for a failed allocation. It must throw, so reaching
      // the next line is a failure.
      std::get_new_handler()();
      ADD_FAILURE();
    } catch (const NotEnoughMemory& e) {
      EXPECT_EQ(e.Code(), kErrNotEnoughMemory);
    }
  }
  EXPECT_EQ(std::get_new_handler(), before);
}

}  // namespace
}  // namespace resizer
