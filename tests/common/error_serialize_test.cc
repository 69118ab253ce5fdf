// The byte form of error chains: exact bytes, round trips, damaged input.
#include "common/error_serialize.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace {

using Common::Error;
using Common::ErrorParam;
using Common::ErrorPlace;
using Bytes = std::vector<unsigned char>;

Bytes Serialize(const Error& e) {
  uint32_t length = 0;
  // The caller owns the returned array, and length is filled in by the same call. The bytes are
  // copied into a vector, so the array is freed on return.
  std::unique_ptr<unsigned char[]> data(Error::Serialize(e, length));
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  // After a null result the function goes on and returns no bytes.
  EXPECT_NE(data, nullptr);
  return data ? Bytes(data.get(), data.get() + length) : Bytes();
}

Error Deserialize(const Bytes& b) {
  return Error::Deserialize(b.data(), b.size());
}

// Builders of expected bytes, written from the format's table.
void Add(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}
void AddZ(Bytes& b, const std::string& s) {
  Add(b, s);
  b.push_back(0);
}
void AddLE(Bytes& b, uint64_t v, int width) {
  // The lowest byte comes first: 0x40004 with width 4 gives 04 00 04 00. With width 8 the largest
  // shift is 56, still within the 64-bit value.
  for (int i = 0; i < width; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// A parameter is its zero-terminated name, a type byte and the value. Type A carries
// zero-terminated text, and type N in AddParamN always carries eight bytes.
void AddParamA(Bytes& b, const std::string& name, const std::string& value) {
  AddZ(b, name);
  b.push_back('A');
  AddZ(b, value);
}
void AddParamN(Bytes& b, const std::string& name, uint64_t value) {
  AddZ(b, name);
  b.push_back('N');
  AddLE(b, value, 8);
}

size_t RecordCount(const Error& e) {
  size_t n = 0;
  // The walk is a loop, so it also copes with the chain of 20000 records below. An empty error has
  // no record and counts as 0.
  for (const Common::ErrorRecord* r = e.Record(); r != nullptr; r = r->cause) ++n;
  return n;
}

TEST(ErrorSerializeTest, RecordWithoutMessageHasTheDocumentedBytes) {
  const ErrorPlace place{0x0123456789ABCDEFull, "src/common/x.cc", "Fetch", 7};
  Error e(0x40004, place);
  // The format mark 0x01 is followed by code 0x40004 in little-endian order.
  Bytes want = {0x01, 0x04, 0x00, 0x04, 0x00};
  AddLE(want, 0x0123456789ABCDEFull, 8);
  want.push_back(0);  // empty message
  // The whole vector is compared, so the order of module, file, function and line is part of the
  // format.
  AddParamA(want, "$module", "ov_tool_lxa64_79");
  AddParamA(want, "$file", "src/common/x.cc");
  AddParamA(want, "$func", "Fetch");
  AddParamN(want, "$line", 7);
  // A lone zero, which reads as an empty parameter name, closes the record's list.
  want.push_back(0);
  EXPECT_EQ(Serialize(e), want);
}

TEST(ErrorSerializeTest, EmptyErrorAndShortInputs) {
  // An empty error is the mark alone, with no record after it.
  EXPECT_EQ(Serialize(Error()), Bytes{0x01});
  EXPECT_TRUE(Deserialize(Bytes{0x01}).Empty());
  // A null pointer gives an empty error even when the length claims 20 bytes.
  EXPECT_TRUE(Error::Deserialize(nullptr, 20).Empty());
  // A complete one-record form of 13 bytes: code, place, empty message, end.
  Bytes minimal = {0x01, 0x05, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
  EXPECT_EQ(Deserialize(minimal).Code(), 5u);
  // The mark, the code and the place take 1 + 4 + 8 = 13 bytes, so each of these prefixes ends
  // before a record's head is complete.
  for (size_t n = 0; n < 13; ++n)
    EXPECT_TRUE(Deserialize(Bytes(minimal.begin(), minimal.begin() + n)).Empty()) << n;
}

TEST(ErrorSerializeTest, OperatingSystemRecordWritesCodeThenModule) {
  Error e;
  e.AddPosixError(ENOENT);
  Bytes bytes = Serialize(e);
  Bytes params;
  // Searching for this run of bytes fixes the order of code, module and file without depending on
  // the place identifier or the system's message text. It stops after the name $file, so the path
  // may vary.
  AddParamN(params, "code", ENOENT);
  AddParamA(params, "$module", "ov_tool_lxa64_79");
  AddZ(params, "$file");
  auto it = std::search(bytes.begin(), bytes.end(), params.begin(), params.end());
  EXPECT_NE(it, bytes.end());
  Error back = Deserialize(bytes);
  EXPECT_EQ(back.Code(), 0xFFF1u);
  EXPECT_EQ(back.Record()->NumberParam("code"), static_cast<uint64_t>(ENOENT));
  // $file, $func and $line are part of the byte form but are not listed among the names; $module
  // is.
  EXPECT_STREQ(back.Record()->ParamNames(), "code,$module");
  EXPECT_EQ(back.Text(), e.Text());
}

// Compares two chains record by record through the operations a reader uses.
void ExpectSameChain(const Error& a, const Error& b) {
  const Common::ErrorRecord* x = a.Record();
  const Common::ErrorRecord* y = b.Record();
  // Stops at the end of the shorter chain. The two null checks after the loop then prove that both
  // have the same length.
  for (; x != nullptr && y != nullptr; x = x->cause, y = y->cause) {
    SCOPED_TRACE(testing::Message() << "code " << std::hex << x->code);
    EXPECT_EQ(x->code, y->code);
    EXPECT_EQ(x->place_id, y->place_id);
    EXPECT_EQ(x->Text(), y->Text());
    EXPECT_STREQ(x->file, y->file);
    EXPECT_STREQ(x->function, y->function);
    EXPECT_EQ(x->line, y->line);
    // The names read from x are used to query both records, so going on with different lists would
    // make no sense. This ASSERT leaves only the helper, not the calling test.
    ASSERT_STREQ(x->ParamNames(), y->ParamNames());
    std::string names = x->ParamNames();
    size_t pos = 0;
    // For "a,b" pos goes 0, 2, 4 and the loop ends after two names. The <= makes an empty list
    // look up the empty name once.
    while (pos <= names.size()) {
      size_t end = names.find(',', pos);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(pos, end - pos);
      pos = end + 1;
      // Each name is asked for as narrow, wide and number, so a parameter that came back with
      // another type is noticed. STREQ takes two nulls as equal but keeps null apart from an empty
      // string.
      EXPECT_STREQ(x->NarrowParam(name.c_str()), y->NarrowParam(name.c_str())) << name;
      const char16_t* wx = x->WideParam(name.c_str());
      const char16_t* wy = y->WideParam(name.c_str());
      // Building a string from a null pointer is undefined, so a null on one side only must end
      // the comparison here.
      ASSERT_EQ(wx == nullptr, wy == nullptr) << name;
      if (wx != nullptr) {
        EXPECT_EQ(std::u16string(wx), std::u16string(wy)) << name;
      }
      EXPECT_EQ(x->NumberParam(name.c_str()), y->NumberParam(name.c_str())) << name;
    }
  }
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(y, nullptr);
}

Error SampleChain() {
  // Surrogates without a partner have no standard UTF-8 form, yet wide text must come back unit
  // for unit. The array named pair holds a proper pair, U+1F600, for contrast.
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  const char16_t lone_low[] = {0xDC00, u'x', 0};
  const char16_t pair[] = {0xD83D, 0xDE00, 0};
  // The number ~0 fills all eight value bytes, and the empty narrow value checks that an empty
  // text is not taken for a missing one.
  Error top = Error::WithParams(
      0x40012, lone_high, OV_PLACE("Open"),
      {ErrorParam::Wide("path", std::u16string(u"/tmp/caf\u00E9") + lone_low),
       ErrorParam::Narrow("host", "example.test"), ErrorParam::Number("size", ~0ull),
       ErrorParam::Wide("emoji", pair), ErrorParam::Narrow("empty", "")});
  Error middle(0x30005, "caf\xE9", ErrorPlace{42, nullptr, nullptr, 0});  // no place fields
  Error inner(0x40004, u"The end of the file has been reached.", OV_PLACE("Read"));
  // The chain is built from the inside out. Changing a shared record clones it, so a cause added
  // to inner after middle holds it would not reach middle. The result has four records: top,
  // middle, inner and the operating system's.
  inner.AddPosixError(EACCES);
  middle.SetCause(inner);
  top.SetCause(middle);
  return top;
}

TEST(ErrorSerializeTest, ChainsRoundTripRecordByRecord) {
  Error original = SampleChain();
  Bytes bytes = Serialize(original);
  Error back = Deserialize(bytes);
  EXPECT_EQ(RecordCount(back), 4u);
  ExpectSameChain(original, back);
  EXPECT_EQ(Serialize(back), bytes);
  // The middle record had no file, function or line.
  const Common::ErrorRecord* middle = back.Record()->cause;
  // Null must stay null and not become an empty string.
  EXPECT_EQ(middle->file, nullptr);
  EXPECT_EQ(middle->function, nullptr);
  EXPECT_EQ(middle->line, 0u);
  EXPECT_STREQ(middle->ParamNames(), "$module");
  // A rebuilt record answers only what it holds, and copies like any other.
  EXPECT_EQ(back.Record()->NarrowParam("path"), nullptr);
  EXPECT_EQ(back.Record()->WideParam("host"), nullptr);
  EXPECT_EQ(back.Record()->NarrowParam("absent"), nullptr);
  // A parameter of another type reads as 0, so 0 alone does not tell a missing number from a
  // stored zero.
  EXPECT_EQ(back.Record()->NumberParam("host"), 0u);
  Error copy = back;
  copy.SetCause(Error());  // clones the shared head
  // Error(back) shares the head too and is cloned in the same way, so two chains of a single
  // record are compared.
  ExpectSameChain(Error(back).SetCause(Error()), copy);
}

TEST(ErrorSerializeTest, RebuiltPlacesPointToInternedNames) {
  // The serialized error and its bytes are temporaries gone after this statement, so the names of
  // the rebuilt record need storage of their own. Comparing pointers rather than text shows that
  // equal names share one copy.
  Error a = Deserialize(Serialize(Error(1, OV_PLACE("Same"))));
  Error b = Deserialize(Serialize(Error(2, OV_PLACE("Same"))));
  EXPECT_EQ(a.Record()->function, b.Record()->function);
  EXPECT_EQ(a.Record()->file, b.Record()->file);
  EXPECT_EQ(Common::InternName("Same"), a.Record()->function);
  EXPECT_NE(Common::InternName("Other"), a.Record()->function);
  EXPECT_EQ(Common::InternName(nullptr), nullptr);
}

TEST(ErrorSerializeTest, LongChainsNeedNoRecursion) {
  Error chain(1, OV_PLACE("Deep"));
  // Each round puts a new head over the old chain, so code 20000 ends up first and code 1 last.
  // Writing, reading and releasing each have to walk all 20000 records.
  for (uint32_t i = 2; i <= 20000; ++i) chain = Error(i, OV_PLACE("Deep")).SetCause(chain);
  Bytes bytes = Serialize(chain);
  Error back = Deserialize(bytes);
  EXPECT_EQ(RecordCount(back), 20000u);
  EXPECT_EQ(Serialize(back), bytes);
}

// A two-record form built by hand, and the offset where the second begins.
struct TwoRecords {
  Bytes bytes;
  size_t second;
};

TwoRecords HandForm(const std::string& second_message, char second_type,
                    const std::string& wide_value = "ok") {
  TwoRecords f;
  Bytes& b = f.bytes;
  b.push_back(0x01);
  AddLE(b, 0x40001, 4);
  AddLE(b, 11, 8);
  AddZ(b, "first");
  AddParamA(b, "$module", "ov_tool_lxa64_79");
  AddZ(b, "path");
  b.push_back('W');
  AddZ(b, "/x");
  b.push_back(0);
  // Marks the first byte of the second record's code, used to zero that code and to tell which
  // record a cut falls in.
  f.second = b.size();
  AddLE(b, 0x40002, 4);
  AddLE(b, 22, 8);
  AddZ(b, second_message);
  AddZ(b, "value");
  b.push_back(static_cast<unsigned char>(second_type));
  // Only N has a value of fixed length. Any other type byte, even an unknown one, is followed by
  // zero-terminated text.
  if (second_type == 'N') {
    AddLE(b, 9, 8);
  } else {
    AddZ(b, wide_value);
  }
  AddParamN(b, "$line", 3);
  b.push_back(0);
  return f;
}

TEST(ErrorSerializeTest, DamagedFormsKeepTheRecordsBeforeTheDamage) {
  struct Case {
    const char* what;
    Bytes bytes;
    size_t records;
  };
  TwoRecords good = HandForm("second", 'W');
  Bytes bad_first_mark = good.bytes;
  bad_first_mark[0] = 0x02;
  Bytes zero_first_code = good.bytes;
  // The code's four bytes start right after the mark, at index 1.
  memset(&zero_first_code[1], 0, 4);
  Bytes zero_second_code = good.bytes;
  memset(&zero_second_code[good.second], 0, 4);
  Bytes comma_name = good.bytes;
  // Counted from the end: the closing zero is 1 byte, the $line parameter 15, "ok" with its zero
  // 3, the type byte 1 and "value" with its zero 6. The name therefore starts 26 bytes from the
  // end, and 24 from the end is its third letter.
  comma_name[comma_name.size() - 24] = ',';  // "value" becomes "va,ue"
  Bytes trailing = good.bytes;
  Add(trailing, "garbage");  // fewer than 12 bytes after the last record
  // The byte C3 needs a continuation byte but gets a bracket, C0 80 is a two-byte form of zero,
  // and E2 82 lacks its third byte. FF FE passes as a narrow value because narrow text need not be
  // UTF-8.
  std::vector<Case> cases = {
      {"intact", good.bytes, 2},
      {"format mark not 0x01", bad_first_mark, 0},
      {"first code 0", zero_first_code, 0},
      {"second code 0", zero_second_code, 1},
      {"bytes after the last record", trailing, 2},
      {"message not UTF-8", HandForm("bad \xC3(", 'W').bytes, 1},
      {"message over-long", HandForm("\xC0\x80x", 'N').bytes, 1},
      {"wide value not UTF-8", HandForm("second", 'W', "\xE2\x82").bytes, 1},
      {"unknown type byte", HandForm("second", 'X').bytes, 1},
      {"name holding a comma", comma_name, 1},
      {"number type", HandForm("second", 'N').bytes, 2},
      {"narrow type", HandForm("second", 'A', "\xFF\xFE").bytes, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = Deserialize(c.bytes);
    // ASSERT, because the checks that follow dereference the records counted here.
    ASSERT_EQ(RecordCount(e), c.records);
    if (c.records > 0) {
      EXPECT_EQ(e.Code(), 0x40001u);
      EXPECT_EQ(e.Text(), u"first");
      EXPECT_EQ(std::u16string(e.Record()->WideParam("path")), u"/x");
    }
    if (c.records > 1) {
      EXPECT_EQ(e.Cause().Code(), 0x40002u);
      EXPECT_EQ(e.Cause().Record()->line, 3u);
    }
  }
  Error two = Deserialize(good.bytes);
  // This form has no $module, so none is listed, and $line only fills the line field.
  EXPECT_STREQ(two.Cause().Record()->ParamNames(), "value");
  // Every cut inside the second record leaves the first record alone, and
  // every cut inside the first leaves nothing.
  for (size_t n = 0; n < good.bytes.size(); ++n) {
    // A cut exactly at the second record's start leaves the first one complete. Losing just the
    // final closing zero already costs the second record.
    Error e = Error::Deserialize(good.bytes.data(), n);
    EXPECT_EQ(RecordCount(e), n < good.second ? 0u : 1u) << "cut at " << n;
  }
}

TEST(ErrorSerializeTest, RandomDamageIsReadSafelyAndStably) {
  Bytes base = Serialize(SampleChain());
  // The fixed seed repeats the same damage in each run, so a reported round can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes && b.size() > 1; ++i) {
      // The position is at least 1, so the mark stays intact and a cut leaves one byte or more.
      // The size check in the loop keeps the modulus from being zero.
      size_t at = 1 + rng() % (b.size() - 1);
      switch (rng() % 3) {
        case 0:
          b[at] = static_cast<unsigned char>(rng());
          break;
        case 1:
          b[at] = 0;
          break;
        default:
          b.resize(at);
          break;
      }
    }
    Error e = Deserialize(b);
    Bytes once = Serialize(e);
    // The first pass may drop damaged records, so its output is not compared with the damaged
    // input. What it wrote must then survive another read and write unchanged.
    EXPECT_EQ(Serialize(Deserialize(once)), once) << "round " << round;
  }
}

TEST(ErrorSerializeTest, DynamicBufferAppendsOverwritesAndReleases) {
  Common::DynamicBuffer buffer;
  EXPECT_EQ(buffer.Size(), 0u);
  std::string text(1000, 'x');
  ASSERT_TRUE(buffer.Write("ab", 2));
  ASSERT_TRUE(buffer.Write(nullptr, 3));  // zeros
  ASSERT_TRUE(buffer.Write(text.data(), text.size()));
  buffer.WriteAt(1, "Z", 1);
  // 2 + 3 + 1000 bytes were appended; WriteAt replaced one in place and added nothing.
  ASSERT_EQ(buffer.Size(), 1005u);
  EXPECT_EQ(memcmp(buffer.Data(), "aZ\0\0\0xx", 7), 0);
  // Release hands the array to the caller and leaves the buffer empty, with a null data pointer.
  std::unique_ptr<unsigned char[]> data(buffer.Release());
  EXPECT_EQ(data[1005 - 1], 'x');
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Data(), nullptr);
}

}  // namespace
