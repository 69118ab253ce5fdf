// The byte encoding of protocol values and the reply header readers.
#include "storage/serialize.h"

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "memory_stream.h"
#include "storage/protocol_error.h"

namespace {

using namespace QStorage;
using storage_test::Bytes;
using storage_test::MemoryStream;
using storage_test::Message;
using storage_test::Thrown;
using storage_test::Wire;

TEST(WireWriters, IntegersAreLittleEndianWithoutPadding) {
  Buffer b;
  // The three values take 1 + 4 + 8 = 13 bytes; alignment padding would make the buffer longer.
  b << uint8_t{0xAB} << uint32_t{0x01020304} << uint64_t{0x1122334455667788ull};
  EXPECT_EQ(b,
            (Bytes{0xAB, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(WireWriters, StringsCarryTheirByteCountAndNoTerminator) {
  Buffer b;
  // An empty string still sends its count, four zero bytes.
  b << std::string() << std::string("abc");
  EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST(WireWriters, ListsCarryTheirCount) {
  Buffer b;
  // The count is 32 bits wide whatever the element type, and it counts elements, not bytes: two
  // 64-bit values give 2.
  b << std::vector<uint32_t>{7} << std::vector<uint64_t>{1, 2};
  EXPECT_EQ(b, Wire().u32(1).u32(7).u32(2).u64(1).u64(2).bytes());
}

TEST(WireWriters, NameWithZeroByteIsRefusedNotCut) {
  Buffer b;
  // The explicit length is needed, since building the string from the literal alone would stop at
  // the zero byte.
  Common::Error e = Thrown([&] { b << std::string("ab\0cd", 5); });
  EXPECT_EQ(e.Code(), kFileInvalidUsage);
  // The name is checked before its count is written, so a refused name leaves no partial field in
  // the buffer.
  EXPECT_TRUE(b.empty());
}

// Number n is bit n % 8 of byte n / 8, behind a 32-bit byte count. For {0, 9} that is bit 0 of
// byte 0 and bit 1 of byte 1, so 01 02. An empty set still sends one zero byte. Order and
// duplicates vanish: {3, 1, 3} gives 0x08 | 0x02 = 0x0A.
TEST(CapabilitySet, EncodingExamples) {
  struct Case {
    std::vector<uint32_t> numbers;
    Bytes wire;
  } cases[] = {
      {{0, 9}, {0x02, 0, 0, 0, 0x01, 0x02}}, {{}, {0x01, 0, 0, 0, 0x00}},
      {{7}, {0x01, 0, 0, 0, 0x80}},          {{8}, {0x02, 0, 0, 0, 0x00, 0x01}},
      {{3, 1, 3}, {0x01, 0, 0, 0, 0x0A}},
  };
  for (const Case& c : cases) {
    Buffer b;
    b << CapabilitySet{c.numbers};
    EXPECT_EQ(b, c.wire) << ::testing::PrintToString(c.numbers);
  }
}

// The reader is more lenient than the writer: a byte count of zero and trailing zero bytes are
// both accepted and add no numbers. In the last case byte 2 is 0xFF, which yields 2 * 8 + 0 to 2 *
// 8 + 7, so 16 to 23.
TEST(CapabilitySet, ReaderYieldsSetBitsAscending) {
  struct Case {
    Bytes wire;
    std::vector<uint32_t> numbers;
  } cases[] = {
      {{0x01, 0, 0, 0, 0x81}, {0, 7}},
      {{0x00, 0, 0, 0}, {}},
      {{0x03, 0, 0, 0, 0x00, 0x00, 0x00}, {}},
      {{0x03, 0, 0, 0, 0x02, 0x00, 0xFF}, {1, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.wire);
    CapabilitySet set;
    s >> set;
    EXPECT_EQ(set.numbers, c.numbers);
    EXPECT_EQ(s.Unread(), 0u);
  }
}

TEST(WireReaders, ReadFieldsInOrder) {
  MemoryStream s(
      Wire().u8(5).u16(0x0102).u32(0xDEADBEEF).u64(42).str("name").u32(2).u32(9).u32(10));
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  std::string e;
  // Starts non-empty to show that reading replaces a list instead of appending to it.
  std::vector<uint32_t> f{99};
  s >> a >> b >> c >> d >> e >> f;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 0x0102);
  EXPECT_EQ(c, 0xDEADBEEFu);
  EXPECT_EQ(d, 42u);
  EXPECT_EQ(e, "name");
  EXPECT_EQ(f, (std::vector<uint32_t>{9, 10}));
  EXPECT_EQ(s.Unread(), 0u);
}

TEST(WireReaders, FileInfoRecordDividesTimeByThousand) {
  MemoryStream s(Wire().u64(1999).u64(10).u64(4096));
  FileInfoData info;
  s >> info;
  // Integer division drops the remainder: 1999 / 1000 is 1.
  EXPECT_EQ(info.lastChangeTime, 1u);
  EXPECT_EQ(info.logicalSize, 10u);
  EXPECT_EQ(info.physicalSize, 4096u);
  // The three 64-bit fields are fetched in one read of 24 bytes, not one by one.
  EXPECT_EQ(s.log, (std::vector<std::string>{"Read 24"}));
}

TEST(WireReaders, FileInfoMapIsOrderedByName) {
  MemoryStream s(
      Wire().u32(2).str("b::x").u64(2500).u64(1).u64(2).str("a::x").u64(3000).u64(3).u64(4));
  // The old entry must be gone afterwards, since a successful read replaces the whole map. The
  // wire holds "b::x" first, so the order checked below comes from the map and not from the
  // sender.
  FileInfoMap map{{"old", {}}};
  s >> map;
  // The size is asserted before the lookups below because operator[] would insert a missing name.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, "a::x");
  EXPECT_EQ(map["a::x"], (FileInfoData{3, 3, 4}));
  EXPECT_EQ(map["b::x"], (FileInfoData{2, 1, 2}));
}

// Replies that break the rules: the caller's value stays as it was, the
// connection is shut down (its rest cannot be trusted) and 0x2030002 says why.
TEST(WireReaders, MalformedContainersAreRefused) {
  // A record takes 24 bytes, hence zeros(24). The two cases above a cap end right after the count,
  // so a reader that went on would report the end of the stream instead of the protocol violation
  // expected here.
  struct Case {
    const char* what;
    Bytes wire;
    const char* message;
  } cases[] = {
      {"duplicate key", Wire().u32(2).str("a").zeros(24).str("a").zeros(24),
       "Duplicate keys found in map."},
      {"name with zero byte", Wire().u32(1).str(std::string("a\0b", 3)).zeros(24),
       "Name with a zero byte in map."},
      {"map count above cap", Wire().u32(kMaxWireMapCount + 1), "Map too large."},
      {"name above cap", Wire().u32(1).u32(kMaxWireString + 1), "String too long."},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.wire);
    FileInfoMap map{{"kept", {1, 2, 3}}};
    Common::Error e = Thrown([&] { s >> map; });
    EXPECT_EQ(e.Code(), kErrProtocolViolation) << c.what;
    EXPECT_EQ(Message(e), c.message) << c.what;
    EXPECT_TRUE(s.shut_down) << c.what;
    ASSERT_EQ(map.size(), 1u) << c.what;
    EXPECT_EQ(map.begin()->first, "kept") << c.what;
  }
}

TEST(WireReaders, OversizeCountsAreRefusedBeforeAllocation) {
  {
    // Nothing follows the count. Getting a protocol violation and not an end of stream shows that
    // the count is checked before the body is read.
    MemoryStream s(Wire().u32(0xFFFFFFFF));
    std::string text = "kept";
    EXPECT_EQ(Thrown([&] { s >> text; }).Code(), kErrProtocolViolation);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(s.shut_down);
  }
  {
    MemoryStream s(Wire().u32(kMaxWireByteString + 1));
    ByteString bytes;
    EXPECT_EQ(Thrown([&] { s >> bytes; }).Code(), kErrProtocolViolation);
    EXPECT_TRUE(s.shut_down);
  }
  {
    MemoryStream s(Wire().u32(kMaxWireListCount + 1));
    std::vector<uint32_t> list{1};
    EXPECT_EQ(Thrown([&] { s >> list; }).Code(), kErrProtocolViolation);
    EXPECT_EQ(list, std::vector<uint32_t>{1});
  }
}

TEST(WireReaders, TruncatedValuesEndWithEndOfStreamAndKeepTheCallersValue) {
  // The cuts fall at different depths: inside the map count, inside a name, one byte short of a
  // 24-byte record, and after a complete first entry. The last one shows that entries already read
  // do not reach the caller's map when a later one fails.
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"count cut", {1, 0}},
      {"string body cut", Wire().u32(1).u32(5).raw({'a', 'b'})},
      {"record cut", Wire().u32(1).str("a").zeros(23)},
      {"second entry missing", Wire().u32(2).str("a").zeros(24)},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.wire);
    FileInfoMap map{{"kept", {}}};
    EXPECT_EQ(Thrown([&] { s >> map; }).Code(), kErrEndOfStream) << c.what;
    EXPECT_EQ(map.count("kept"), 1u) << c.what;
  }
  MemoryStream s(Wire().u32(3).u32(1).u32(2));
  std::vector<uint32_t> list{7};
  EXPECT_EQ(Thrown([&] { s >> list; }).Code(), kErrEndOfStream);
  EXPECT_EQ(list, std::vector<uint32_t>{7});
}

TEST(ReplyHeader, ShortReplyConsumesTheEchoedIdWhateverTheStatus) {
  // Three replies lie back to back, 12 bytes each. If the id were skipped for a failed status, the
  // next header would start 8 bytes too early, inside the old id.
  MemoryStream s(Wire().u32(0).u64(7).u32(0x980028).u64(8).u32(0x980003).u64(9));
  Common::Error error;
  uint64_t id = 0;
  ReadShortReplyHeader(s, error, id);
  EXPECT_TRUE(error.Empty());
  EXPECT_EQ(id, 7u);

  ReadShortReplyHeader(s, error, id);
  EXPECT_EQ(id, 8u);
  EXPECT_EQ(error.Code(), kFileNotFound);  // converted
  EXPECT_EQ(error.Cause().Code(), 0x980028u);
  // The cause was created where the status was read off the wire, so its record names that reader
  // and not the conversion.
  EXPECT_STREQ(error.Cause().Record()->function, "operator>>");

  ReadShortReplyHeader(s, error, id);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(error.Code(), 0x980003u);  // not in the table: unchanged
  EXPECT_EQ(s.Unread(), 0u);
}

TEST(ReplyHeader, StreamReplyIsOnlyTheStatus) {
  MemoryStream s(Wire().u32(0x980410).u32(0));
  Common::Error error;
  ReadStreamReplyHeader(s, error);
  EXPECT_EQ(error.Code(), kFileLockFailed);
  // Just the 4 status bytes are consumed; the second status is still there for the next call.
  EXPECT_EQ(s.Unread(), 4u);
  ReadStreamReplyHeader(s, error);
  // A zero status clears the error left by the call before, so a caller may reuse the object.
  EXPECT_TRUE(error.Empty());
}

TEST(ReplyHeader, TruncatedHeaderThrows) {
  // The status is whole, but only four of the eight id bytes follow.
  MemoryStream s(Wire().u32(0).u32(1));
  Common::Error error;
  uint64_t id = 0;
  EXPECT_EQ(Thrown([&] { ReadShortReplyHeader(s, error, id); }).Code(), kErrEndOfStream);
}

}  // namespace
