// The byte-order module: each width in both orders against bytes written out
// by hand, every bounded getter and setter cut at every byte, and the cursor's
// sticky failure.
#include "common/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Common::ByteSpan;
using Common::MutableByteSpan;

// The bytes 01 02 03 04 05 06 07 08 read in each order and width.
struct Field {
  const char* name;
  size_t width;
  uint64_t value;  // what the first `width` bytes of kBytes decode to
  std::function<bool(ByteSpan, size_t, uint64_t*)> get;
  std::function<bool(MutableByteSpan, size_t, uint64_t)> put;
};

constexpr std::array<uint8_t, 8> kBytes = {1, 2, 3, 4, 5, 6, 7, 8};

template <typename T, bool (*G)(ByteSpan, size_t, T*)>
bool GetAs(ByteSpan b, size_t off, uint64_t* out) {
  T v{};
  if (!G(b, off, &v)) return false;
  *out = v;
  return true;
}
template <typename T, bool (*P)(MutableByteSpan, size_t, T)>
bool PutAs(MutableByteSpan b, size_t off, uint64_t v) {
  return P(b, off, static_cast<T>(v));
}

std::vector<Field> AllFields() {
  using namespace Common;
  return {
      {"u8", 1, 0x01, GetAs<uint8_t, GetU8>, PutAs<uint8_t, PutU8>},
      {"le16", 2, 0x0201, GetAs<uint16_t, GetLe16>, PutAs<uint16_t, PutLe16>},
      {"le32", 4, 0x04030201, GetAs<uint32_t, GetLe32>, PutAs<uint32_t, PutLe32>},
      {"le64", 8, 0x0807060504030201, GetAs<uint64_t, GetLe64>, PutAs<uint64_t, PutLe64>},
      {"be16", 2, 0x0102, GetAs<uint16_t, GetBe16>, PutAs<uint16_t, PutBe16>},
      {"be32", 4, 0x01020304, GetAs<uint32_t, GetBe32>, PutAs<uint32_t, PutBe32>},
      {"be64", 8, 0x0102030405060708, GetAs<uint64_t, GetBe64>, PutAs<uint64_t, PutBe64>},
  };
}

TEST(ByteOrderTest, BoundedGettersReadInsideAndRefuseEveryCut) {
  for (const Field& f : AllFields()) {
    SCOPED_TRACE(f.name);
    // Whole buffer: the value; at an offset the value shifted along.
    uint64_t v = 0;
    ASSERT_TRUE(f.get(ByteSpan(kBytes), 0, &v));
    EXPECT_EQ(v, f.value);
    // Cut at every byte: a buffer of n < width bytes refuses and leaves v.
    for (size_t n = 0; n < f.width; ++n) {
      v = 0xDEAD;
      EXPECT_FALSE(f.get(ByteSpan(kBytes.data(), n), 0, &v)) << "size " << n;
      EXPECT_EQ(v, 0xDEADu);
    }
    // Every offset: in range exactly while offset + width <= size.
    for (size_t off = 0; off <= kBytes.size() + 1; ++off) {
      const bool fits = off + f.width <= kBytes.size();
      EXPECT_EQ(f.get(ByteSpan(kBytes), off, &v), fits) << "offset " << off;
    }
    // Offsets near SIZE_MAX cannot wrap the check around.
    EXPECT_FALSE(f.get(ByteSpan(kBytes), SIZE_MAX, &v));
    EXPECT_FALSE(f.get(ByteSpan(kBytes), SIZE_MAX - f.width + 1, &v));
  }
}

TEST(ByteOrderTest, BoundedSettersWriteTheSameBytesAndNothingWhenCut) {
  for (const Field& f : AllFields()) {
    SCOPED_TRACE(f.name);
    std::array<uint8_t, 8> out{};
    ASSERT_TRUE(f.put(MutableByteSpan(out), 0, f.value));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + f.width, kBytes.begin()));
    for (size_t n = 0; n < f.width; ++n) {
      std::array<uint8_t, 8> cut{};
      cut.fill(0xAA);
      EXPECT_FALSE(f.put(MutableByteSpan(cut.data(), n), 0, f.value));
      for (uint8_t b : cut) EXPECT_EQ(b, 0xAA);
    }
    EXPECT_FALSE(f.put(MutableByteSpan(out), SIZE_MAX, f.value));
  }
}

TEST(ByteOrderTest, UncheckedLoadsAndStoresRoundTripAtOddAddresses) {
  std::array<uint8_t, 17> buf{};
  for (size_t off = 0; off < 8; ++off) {
    uint8_t* p = buf.data() + off;
    Common::StoreLe64(p, 0x1122334455667788);
    EXPECT_EQ(p[0], 0x88);
    EXPECT_EQ(Common::LoadLe64(p), 0x1122334455667788u);
    Common::StoreBe64(p, 0x1122334455667788);
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(Common::LoadBe64(p), 0x1122334455667788u);
    Common::StoreBe32(p, 0xA1B2C3D4);
    EXPECT_EQ(Common::LoadLe32(p), 0xD4C3B2A1u);
    Common::StoreLe16(p, 0xBEEF);
    EXPECT_EQ(Common::LoadBe16(p), 0xEFBEu);
    Common::StoreBe24(p, 0x123456);
    EXPECT_EQ(p[0], 0x12);
    EXPECT_EQ(Common::LoadBe24(p), 0x123456u);
    Common::StoreLe24(p, 0x123456);
    EXPECT_EQ(p[0], 0x56);
    EXPECT_EQ(Common::LoadLe24(p), 0x123456u);
  }
}

TEST(ByteOrderTest, CursorReadsInOrderAndFailsStickily) {
  // 8-bit, 16-bit LE, 32-bit BE, then 3 bytes of a string.
  const std::array<uint8_t, 10> rec = {0x7F, 0x34, 0x12, 0xDE, 0xAD, 0xBE, 0xEF, 'a', 'b', 'c'};
  for (size_t n = 0; n <= rec.size(); ++n) {
    SCOPED_TRACE(n);
    Common::ByteCursor c(rec.data(), n);
    const uint8_t a = c.U8();
    const uint16_t b = c.Le16();
    const uint32_t d = c.Be32();
    const ByteSpan s = c.Take(3);
    EXPECT_EQ(c.ok(), n == rec.size());
    if (c.ok()) {
      EXPECT_EQ(a, 0x7F);
      EXPECT_EQ(b, 0x1234);
      EXPECT_EQ(d, 0xDEADBEEFu);
      EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
      EXPECT_EQ(c.remaining(), 0u);
    } else {
      EXPECT_EQ(c.remaining(), 0u);
      // Once failed, even a read that would fit returns 0.
      Common::ByteCursor again(rec.data(), n);
      again.Skip(n + 1);
      EXPECT_FALSE(again.ok());
      EXPECT_EQ(again.U8(), 0);
    }
  }
  Common::ByteCursor c(rec.data(), rec.size());
  EXPECT_TRUE(c.Seek(rec.size()));
  EXPECT_FALSE(c.Seek(rec.size() + 1));
  EXPECT_FALSE(c.ok());
}

TEST(ByteOrderTest, AppenderWritesWhatTheCursorReads) {
  std::vector<uint8_t> out;
  Common::ByteAppender<std::vector<uint8_t>> w(&out);
  w.U8(9);
  w.Le16(0x1234);
  w.Be16(0x1234);
  w.Le32(0xCAFEF00D);
  w.Be64(0x0102030405060708);
  w.Raw("xy", 2);
  ASSERT_EQ(out.size(), 1u + 2 + 2 + 4 + 8 + 2);
  Common::ByteCursor c(ByteSpan(out.data(), out.size()));
  EXPECT_EQ(c.U8(), 9);
  EXPECT_EQ(c.Le16(), 0x1234);
  EXPECT_EQ(c.Be16(), 0x1234);
  EXPECT_EQ(c.Le32(), 0xCAFEF00Du);
  EXPECT_EQ(c.Be64(), 0x0102030405060708u);
  EXPECT_EQ(c.U8(), 'x');
  EXPECT_TRUE(c.ok());
}

}  // namespace
