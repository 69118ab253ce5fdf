// Text conversion: the program's UTF-8 codec (checked against ICU where both
// agree), code page 850 (checked against glibc's iconv), case mapping and
// wide environment lookups.
#include "common/text_conversion.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Common::kNoLimit;

// Takes ints so that bytes above 0x7F need no cast at each use, and keeps zero bytes, which a
// plain literal passed as a C string would cut off.
std::string ByteString(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

WString Units(std::initializer_list<int> values) {
  WString s;
  for (int v : values) s.push_back(static_cast<char16_t>(v));
  return s;
}

// The units are compared even where ok is false: malformed input still yields text, and the result
// only reports that something was wrong.
struct DecodeCase {
  const char* what;
  std::string bytes;
  size_t count;
  WString units;
  bool ok;
};

// Over-long forms decode to the value their bits spell but return false: E0 81 81 gives 0 << 12 |
// 1 << 6 | 1 = 0x41. Sequences that are cut short give one U+FFFD for each byte passed over, so E2
// 82 with a count of 2 gives two. A zero byte ends the text even within the count, also where a
// continuation byte was due.
TEST(Utf8ToWideTest, EdgeCases) {
  const DecodeCase cases[] = {
      {"ascii", "abc", kNoLimit, u"abc", true},
      {"two bytes", ByteString({0xC3, 0xA9}), kNoLimit, u"\u00E9", true},
      {"three bytes", ByteString({0xE2, 0x82, 0xAC}), kNoLimit, u"\u20AC", true},
      {"lone high surrogate passes", ByteString({0xED, 0xA0, 0x80}), kNoLimit, Units({0xD800}),
       true},
      {"lone low surrogate passes", ByteString({0xED, 0xBF, 0xBF}), kNoLimit, Units({0xDFFF}),
       true},
      {"four bytes make a pair", ByteString({0xF0, 0x9F, 0x98, 0x80}), kNoLimit,
       Units({0xD83D, 0xDE00}), true},
      {"largest code point", ByteString({0xF4, 0x8F, 0xBF, 0xBF}), kNoLimit,
       Units({0xDBFF, 0xDFFF}), true},
      {"over-long zero keeps the unit", ByteString({0xC0, 0x80, 'x'}), 3, Units({0, 'x'}), false},
      {"over-long three bytes", ByteString({0xE0, 0x81, 0x81}), kNoLimit, Units({0x41}), false},
      {"over-long four bytes", ByteString({0xF0, 0x80, 0x81, 0x81}), kNoLimit, Units({0x41}),
       false},
      {"above U+10FFFF takes four bytes", ByteString({0xF4, 0x90, 0x80, 0x80, 'a'}), kNoLimit,
       u"\uFFFDa", false},
      {"lone continuation then on", ByteString({0x80, 'a'}), kNoLimit, u"\uFFFDa", false},
      {"invalid lead F8", ByteString({0xF8, 0x88, 0x80, 0x80, 0x80}), kNoLimit,
       u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"lead FF", ByteString({0xFF}), kNoLimit, u"\uFFFD", false},
      {"cut two-byte sequence", ByteString({0xC3}), kNoLimit, u"\uFFFD", false},
      {"cut by the count", ByteString({0xE2, 0x82, 0xAC}), 2, u"\uFFFD\uFFFD", false},
      {"lead before a non-continuation", ByteString({0xE2, 'a', 'b'}), kNoLimit, u"\uFFFDab",
       false},
      {"zero for a continuation ends the text", ByteString({0xC3, 0x00, 0xA9}), 3, u"\uFFFD",
       false},
      {"zero for a later continuation", ByteString({0xE2, 0x82, 0x00, 'z'}), 4, u"\uFFFD\uFFFD",
       false},
      {"zero byte ends the text", ByteString({'a', 0, 'b'}), 3, u"a", true},
      {"count limits", "abcdef", 3, u"abc", true},
      {"count zero", "abc", 0, u"", true},
      {"long ascii run then more", "0123456789abcdef\xC3\xA9xyz", kNoLimit,
       u"0123456789abcdef\u00E9xyz", true},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Old content shows that the output is replaced, not appended to, also when the call returns
    // false.
    WString out = u"previous";
    EXPECT_EQ(Common::Utf8ToWide(out, c.bytes.data(), c.count), c.ok);
    EXPECT_EQ(out, c.units);
  }
}

// There is no ok field, because encoding must succeed for each row, lone surrogates included.
struct EncodeCase {
  const char* what;
  WString units;
  size_t count;
  std::string bytes;
};

// A surrogate without its partner is written as three bytes, so D83D becomes ED A0 BD. The count
// can split a pair: with a count of 3 the high half is encoded alone and the low half behind it is
// not looked at.
TEST(WideToUtf8Test, EdgeCases) {
  const EncodeCase cases[] = {
      {"ascii", u"abc", kNoLimit, "abc"},
      {"two bytes", u"\u00E9\u07FF", kNoLimit, ByteString({0xC3, 0xA9, 0xDF, 0xBF})},
      {"three bytes", u"\u0800\uFFFF", kNoLimit, ByteString({0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
      {"lone high surrogate", Units({0xD800}), kNoLimit, ByteString({0xED, 0xA0, 0x80})},
      {"lone low surrogate", Units({0xDC00, 'a'}), kNoLimit, ByteString({0xED, 0xB0, 0x80, 'a'})},
      {"reversed pair stays two units", Units({0xDE00, 0xD83D}), kNoLimit,
       ByteString({0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD})},
      {"pair", Units({0xD83D, 0xDE00}), kNoLimit, ByteString({0xF0, 0x9F, 0x98, 0x80})},
      {"high surrogate at the count",
       Units({'a', 'b', 0xD83D, 0xDE00, 'c', 'd', 'e', 'f', 'g', 'h'}), 3,
       ByteString({'a', 'b', 0xED, 0xA0, 0xBD})},
      {"zero unit ends the text", Units({'a', 0, 'b'}), 3, "a"},
      {"count zero", u"abc", 0, ""},
      {"long ascii run", u"0123456789abcdef\u00E9", kNoLimit, "0123456789abcdef\xC3\xA9"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "previous";
    // With kNoLimit the terminating zero is what ends the text, so the pointer has to come from a
    // terminated string.
    EXPECT_TRUE(Common::WideToUtf8(out, c.units.c_str(), c.count));
    EXPECT_EQ(out, c.bytes);
  }
}

// Null is accepted as empty text: both calls return true and clear what the output held.
TEST(Utf8CodecTest, NullTextIsEmpty) {
  std::string narrow = "x";
  WString wide = u"x";
  EXPECT_TRUE(Common::WideToUtf8(narrow, nullptr));
  EXPECT_TRUE(Common::Utf8ToWide(wide, nullptr));
  EXPECT_TRUE(narrow.empty());
  EXPECT_TRUE(wide.empty());
}

// Random UTF-16 without zero units, weighted toward the awkward ranges.
WString RandomWide(std::mt19937& rng, size_t length) {
  // Draws 0, 1 and 2 each pick one special range; 3 to 5 fall to the default, so half the units
  // come from the whole range.
  std::uniform_int_distribution<int> range(0, 5);
  std::uniform_int_distribution<int> unit(0, 0xFFFF);
  WString s;
  for (size_t i = 0; i < length; ++i) {
    int u;
    switch (range(rng)) {
      case 0:
        // Gives 1 to 0x7F, the one-byte range. Zero is left out here and in the default case
        // because it would end the text and break the round trip.
        u = 1 + unit(rng) % 0x7F;
        break;
      case 1:
        // Gives 0x80 to 0x7FF, the units that take two bytes.
        u = 0x80 + unit(rng) % 0x780;
        break;
      case 2:
        u = 0xD800 + unit(rng) % 0x800;
        break;  // any surrogate, paired or not
      default:
        u = 1 + unit(rng) % 0xFFFF;
        break;
    }
    s.push_back(static_cast<char16_t>(u));
  }
  return s;
}

// True when each high surrogate is directly followed by a low one and no low one stands alone. The
// extra step of i skips the low half, which the next pass would otherwise reject.
bool WellFormed(const WString& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

TEST(Utf8CodecTest, RandomTextRoundTripsAndMatchesIcuWhenWellFormed) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(1234);
  int well_formed = 0;
  for (int round = 0; round < 2000; ++round) {
    const WString text = RandomWide(rng, round % 40);
    std::string bytes;
    ASSERT_TRUE(Common::WideToUtf8(bytes, text.data(), text.size()));
    WString back;
    EXPECT_TRUE(Common::Utf8ToWide(back, bytes.data(), bytes.size()));
    ASSERT_EQ(back, text) << "round " << round;
    // ICU reports an error for a lone surrogate, where this codec writes three bytes, so the two
    // can be compared only on well-formed text.
    if (WellFormed(text)) {
      ++well_formed;
      // A unit needs at most three bytes, so four each plus one for the terminator is ample. The
      // length ICU returns leaves out the terminator, hence the resize below.
      std::string icu(text.size() * 4 + 1, '\0');
      int32_t length = 0;
      UErrorCode status = U_ZERO_ERROR;
      u_strToUTF8(icu.data(), static_cast<int32_t>(icu.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
      ASSERT_TRUE(U_SUCCESS(status));
      icu.resize(static_cast<size_t>(length));
      EXPECT_EQ(bytes, icu) << "round " << round;
    }
  }
  EXPECT_GT(well_formed, 20);
}

// Any bytes decode without reading past the count, and the decoded text
// survives a second trip unchanged (up to a decoded zero unit).
TEST(Utf8CodecTest, RandomBytesDecodeStably) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = static_cast<size_t>(round % 24);
    std::vector<char> heap(length);  // exact size: an over-read shows under ASan
    // In every third round the top bit is set on all bytes, which leaves no ASCII and gives many
    // broken sequences.
    for (char& b : heap) b = static_cast<char>(byte(rng) | (round % 3 == 0 ? 0x80 : 0));
    WString first;
    // The result is ignored, as random bytes are often malformed; only the decoded text matters
    // here.
    Common::Utf8ToWide(first, heap.data(), heap.size());
    // No byte yields more than one unit; even four bytes make just a pair.
    ASSERT_LE(first.size(), length);
    // An over-long zero such as C0 80 decodes to a zero unit, at which the encoder stops. Without
    // one, find returns npos and substr keeps everything.
    const WString expected = first.substr(0, first.find(u'\0'));
    std::string encoded;
    Common::WideToUtf8(encoded, first.data(), first.size());
    WString second;
    EXPECT_TRUE(Common::Utf8ToWide(second, encoded.data(), encoded.size()));
    EXPECT_EQ(second, expected);
  }
}

// Output of a command run by the shell; the command is a fixed text of the test.
std::string CommandOutput(const std::string& command) {
  // A command that cannot be started gives an empty string and the exit status is dropped, so
  // callers must check the output itself. The output may hold zero bytes, so it is read by length.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(OemCodePageTest, EveryByteMatchesIconv) {
  // An array, not a pointer to a literal, because mkstemp writes the final name into it.
  char path[] = "/tmp/ov_cp850_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string all;
  // Zero is left out because it ends the text. Byte b therefore sits at index b - 1, here and in
  // reference.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  const std::string raw = CommandOutput(std::string("iconv -f CP850 -t UTF-16LE ") + path);
  unlink(path);
  // 255 bytes must give 510. This also stops the test before reference is indexed if iconv is
  // missing or fails.
  ASSERT_EQ(raw.size(), 2 * all.size()) << "iconv failed";
  WString reference;
  for (size_t i = 0; i < raw.size(); i += 2) {
    // Low byte first. The casts keep a byte above 0x7F from being sign-extended over the other
    // half.
    reference.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                              static_cast<unsigned char>(raw[i + 1]) << 8));
  }
  // ICU's table follows IBM's and rotates three control codes that glibc's
  // table maps to themselves.
  reference[0x1A - 1] = 0x1C;
  reference[0x1C - 1] = 0x7F;
  reference[0x7F - 1] = 0x1A;

  WString whole;
  ASSERT_TRUE(Common::OemToWide(whole, all.data(), all.size()));
  EXPECT_EQ(whole, reference);
  for (int b = 1; b < 256; ++b) {
    SCOPED_TRACE(b);
    // This byte has no terminator behind it, so the count of 1 alone bounds the read.
    const char byte = static_cast<char>(b);
    WString unit;
    ASSERT_TRUE(Common::OemToWide(unit, &byte, 1));
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit[0], reference[b - 1]);
    std::string back;
    ASSERT_TRUE(Common::WideToOem(back, unit.data(), unit.size()));
    // Each byte must come back as itself, which also holds the three rotated control codes to the
    // same table in both directions.
    EXPECT_EQ(back, std::string(1, byte));
  }
  std::string back;
  ASSERT_TRUE(Common::WideToOem(back, whole.data(), whole.size()));
  EXPECT_EQ(back, all);
}

TEST(OemCodePageTest, LimitsAndUnmappableText) {
  std::string narrow = "x";
  EXPECT_TRUE(Common::WideToOem(narrow, u"\u00C9t\u00E9"));
  EXPECT_EQ(narrow, "\x90t\x82");
  // The count is in units of the input: 1 keeps only the first letter, byte 0x90.
  EXPECT_TRUE(Common::WideToOem(narrow, u"\u00C9t\u00E9", 1));
  EXPECT_EQ(narrow, "\x90");
  EXPECT_TRUE(Common::WideToOem(narrow, u"abc", 0));
  EXPECT_EQ(narrow, "");
  WString wide = u"x";
  EXPECT_TRUE(Common::OemToWide(wide, "\x90zz", 1));
  EXPECT_EQ(wide, u"\u00C9");
  // The zero at index 2 ends the text although the count says 5.
  EXPECT_TRUE(Common::OemToWide(wide, "ab\0cd", 5));
  EXPECT_EQ(wide, u"ab");
  EXPECT_TRUE(Common::OemToWide(wide, ""));
  EXPECT_EQ(wide, u"");
  // A character the code page lacks becomes the converter's substitute byte,
  // and a lone surrogate too; neither may grow the output past two bytes a unit.
  for (const WString& text : {WString(u"\u4E2D"), Units({0xD800}), Units({'a', 0xDC00, 'b'})}) {
    narrow = "x";
    // Either outcome is accepted: a conversion within the size limit, or a failure that has
    // cleared the old "x".
    if (Common::WideToOem(narrow, text.data(), text.size())) {
      EXPECT_LE(narrow.size(), 2 * text.size());
    } else {
      EXPECT_TRUE(narrow.empty());
    }
  }
}

// Mapping can change the length: the sharp s becomes SS, so six units turn into seven. The Deseret
// letter is a surrogate pair, which mapping unit by unit would leave unchanged.
TEST(CaseMappingTest, FullMappingWithDefaultLocale) {
  struct Case {
    WString in;
    WString upper;
    WString lower;
  };
  const Case cases[] = {
      {u"", u"", u""},
      {u"Stra\u00DFe", u"STRASSE", u"stra\u00DFe"},
      {u"\u00E9T\u00C9", u"\u00C9T\u00C9", u"\u00E9t\u00E9"},
      {u"\U00010428x", u"\U00010400X", u"\U00010428x"},  // Deseret, outside the BMP
  };
  for (const Case& c : cases) {
    WString upper = c.in, lower = c.in;
    EXPECT_TRUE(Common::ToUpperWide(upper));
    EXPECT_TRUE(Common::ToLowerWide(lower));
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(lower, c.lower);
  }
}

TEST(GetEnvWideTest, SetUnsetAndInvalid) {
  unsetenv("OV_TEST_ENV_WIDE");
  EXPECT_EQ(Common::GetEnvWide(u"OV_TEST_ENV_WIDE"), u"");
  // The literal is split because "e" is a hex digit and would otherwise be read as part of the
  // \x9F escape.
  setenv("OV_TEST_ENV_WIDE",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         1);
  EXPECT_EQ(Common::GetEnvWide(u"OV_TEST_ENV_WIDE"), u"Gr\u00FC\u00DFe");
  // Invalid UTF-8 gives an empty result here, not the U+FFFD that Utf8ToWide writes. A caller
  // cannot tell unset, empty and invalid apart.
  setenv("OV_TEST_ENV_WIDE", "\xFF", 1);
  EXPECT_EQ(Common::GetEnvWide(u"OV_TEST_ENV_WIDE"), u"");
  setenv("OV_TEST_ENV_WIDE", "", 1);
  EXPECT_EQ(Common::GetEnvWide(u"OV_TEST_ENV_WIDE"), u"");
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // follow.
  unsetenv("OV_TEST_ENV_WIDE");
}

}  // namespace
