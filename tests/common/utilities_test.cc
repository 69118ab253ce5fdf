// Small utilities: GUIDs, random bytes, Adler-32, base64, number parsing,
// path joining, error places, clocks. Adler-32 is checked against zlib and
// base64 against coreutils' base64 on the same random data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/checksum.h"
#include "common/clock.h"
#include "common/guid.h"
#include "common/number_parse.h"
#include "common/path.h"
#include "common/random.h"
#include "support/shell.h"

namespace {

// ---- GUIDs -----------------------------------------------------------------

TEST(GuidTest, CreatedGuidsAreVersion4AndDiffer) {
  Common::Guid a{}, b{};
  ASSERT_TRUE(Common::CreateGuid(a));
  ASSERT_TRUE(Common::CreateGuid(b));
  EXPECT_NE(a, b);
  for (const Common::Guid& g : {a, b}) {
    // In a random GUID the top four bits of data3 hold the version, 4, and the top two bits of
    // data4[0] hold the variant, binary 10. Both checks are the same for any random content.
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] >> 6, 2);
  }
  int reserved = 0;
  Common::Guid untouched{};
  // A non-null second argument makes the call fail, and the GUID must then be left as it was.
  EXPECT_FALSE(Common::CreateGuid(untouched, &reserved));
  EXPECT_EQ(untouched, Common::Guid{});
}

TEST(GuidTest, TextFormAndParsing) {
  const Common::Guid g{
      0x0A1B2C3D, 0x4E5F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
  // Room for 36 characters, 32 digits and 4 dashes, plus the terminating zero.
  char text[37];
  EXPECT_EQ(Common::Guid::Format(text, g), text);
  EXPECT_STREQ(text, "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
  EXPECT_EQ(Common::GuidToString(g), text);
  // Format returns the buffer it was given, so a null buffer yields null and nothing is written.
  EXPECT_EQ(Common::Guid::Format(nullptr, g), nullptr);

  Common::Guid back{};
  ASSERT_TRUE(Common::StringToGuid(back, text));
  EXPECT_EQ(back, g);
  ASSERT_TRUE(Common::StringToGuid(back, "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"));
  EXPECT_EQ(back, g);
  // One four-digit group is missing here, so the text is too short to fill the GUID.
  EXPECT_FALSE(Common::StringToGuid(back, "0A1B2C3D-4E5F-4071-A4B5C6D7E8F9"));
  EXPECT_FALSE(Common::StringToGuid(back, nullptr));
}

TEST(GuidTest, ParsingNeverWritesPastTheGuid) {
  // Wide fields in the text must not spill into the bytes after the GUID.
  struct {
    Common::Guid guid;
    // Sits directly behind the GUID, so a store that is too wide for the last bytes lands here.
    // The fill value 0xAA differs from the 0xFF being parsed, which makes such a store visible.
    unsigned char guard[16];
  } slot;
  memset(&slot, 0xAA, sizeof slot);
  ASSERT_TRUE(Common::StringToGuid(slot.guid, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"));
  for (unsigned char c : slot.guard) EXPECT_EQ(c, 0xAA);
  EXPECT_EQ(slot.guid.data4[7], 0xFF);
}

TEST(GuidTest, GuidStringShapes) {
  // Groups may be separated by dashes or blanks but not by underscores, and braces count only as a
  // pair around the whole text with nothing after it. Either case of hexadecimal digit is
  // accepted.
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", true},
      {"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9", true},
      {"0A1B2C3D 4E5F 4071 8293 A4B5C6D7E8F9", true},
      {"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}", true},
      {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F", false},
      {"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9x", false},
      {"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9x}", false},
      {"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", false},
      {"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}x", false},
      {"0A1B2C3D_4E5F-4071-8293-A4B5C6D7E8F9", false},
      {"0G1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Common::IsGuidString(c.text), c.ok) << c.text;
  EXPECT_FALSE(Common::IsGuidString(nullptr));
}

// ---- Random bytes ----------------------------------------------------------

TEST(RandomTest, FillsTheWholeBufferInBothModes) {
  for (bool strict : {false, true}) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(Common::GetRandomBytes(a.data(), a.size(), strict));
    ASSERT_TRUE(Common::GetRandomBytes(b.data(), b.size(), strict));
    // Two random buffers of 4096 bytes are equal with negligible probability, so equality would
    // mean that the bytes repeat.
    EXPECT_NE(a, b);
    // All 256 byte values turn up in 4 KiB of random data (missing one has
    // a probability far below 1e-100).
    std::vector<bool> seen(256);
    for (unsigned char c : a) seen[c] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256) << strict;
  }
  // Asking for zero bytes succeeds even without a buffer.
  EXPECT_TRUE(Common::GetRandomBytes(nullptr, 0, false));
}

// ---- Adler-32 --------------------------------------------------------------

TEST(ChecksumTest, Adler32MatchesZlibInUnevenPieces) {
  // Worked by hand from the start value 1: the low sum goes 98, 196, 295 (0x127), and the high sum
  // adds these up to 589 (0x24D), which gives 0x024D0127.
  EXPECT_EQ(Common::Adler32("abc", 3, 1), 0x024D0127u);
  // A fixed seed gives the same data and piece lengths on each run, so a failure can be repeated.
  std::mt19937 rng(77);
  std::vector<unsigned char> data(300000);
  for (auto& c : data) c = static_cast<unsigned char>(rng());
  // Long runs of 0xFF reach the largest sums between reductions.
  std::fill(data.begin() + 1000, data.begin() + 30000, 0xFF);
  for (int round = 0; round < 5; ++round) {
    uint32_t ours = 1;
    // Called with a null buffer, zlib returns its start value 1, the same as ours above.
    uLong theirs = adler32(0, nullptr, 0);
    size_t pos = 0;
    while (pos < data.size()) {
      // The first round uses pieces of 0 to 6 bytes, the others up to 19999. A length of 0 can
      // occur and must leave the sum unchanged; the loop then simply draws again.
      size_t n = std::min<size_t>(data.size() - pos, rng() % (round == 0 ? 7 : 20000));
      ours = Common::Adler32(data.data() + pos, n, ours);
      theirs = adler32(theirs, data.data() + pos, static_cast<uInt>(n));
      ASSERT_EQ(ours, theirs) << "at " << pos;
      pos += n;
    }
  }
  // zlib answers a null buffer with 1 whatever sum is passed in, and ours has to follow it instead
  // of returning 0x12345678.
  EXPECT_EQ(Common::Adler32(nullptr, 0, 0x12345678), adler32(0x12345678, nullptr, 0));
}

// ---- base64 ----------------------------------------------------------------

// Runs a program with an argument vector and returns its standard output.
std::string RunCapture(const std::vector<std::string>& argv) {
  TestSupport::ProgramRun run = TestSupport::RunProgram(argv);
  // The angle brackets cannot occur in base64, so a failed program never compares equal and its
  // name shows up in the failure message.
  if (run.status != 0) return "<" + argv[0] + " failed>";
  return run.out;
}

TEST(Base64Test, KnownTextsAndPadding) {
  EXPECT_EQ(Common::Base64Encode("abc", 3), "YWJj");
  EXPECT_EQ(Common::Base64Encode("ab", 2), "YWI=");
  EXPECT_EQ(Common::Base64Encode("a", 1), "YQ==");
  EXPECT_EQ(Common::Base64Encode("", 0), "");
  char out[8];
  auto* ab = reinterpret_cast<const unsigned char*>("ab");
  // This form takes the input as a begin and end pointer and returns the end of the output. The
  // text is built from that range, so no terminating zero is needed, and without padding two bytes
  // give three characters.
  char* end = Common::Base64Encode(out, ab, ab + 2, Common::kBase64Alphabet, false);
  EXPECT_EQ(std::string(out, end), "YWI");
  // Another alphabet is used as given.
  const char* url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto* high = reinterpret_cast<const unsigned char*>("\xFB\xFF");
  end = Common::Base64Encode(out, high, high + 2, url, false);
  // The bits of FB FF split into 111110, 111111 and 1111 filled up with 00, that is 62, 63 and 60,
  // which index "-", "_" and "8".
  EXPECT_EQ(std::string(out, end), "-_8");
}

TEST(Base64Test, MatchesCoreutilsOnRandomData) {
  // A writable array, because mkstemp puts the chosen name into it.
  char path[] = "/tmp/ov_base64_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(5);
  // The lengths cover all three remainders modulo 3, and so each padding. 57 bytes encode to
  // exactly 76 characters, the default line length of the base64 program.
  for (size_t length : {1, 2, 3, 4, 5, 57, 58, 59, 1000, 65537}) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // A wrap width of 0 keeps line breaks out of the output, so it can be compared as it is.
    std::string theirs = RunCapture({"base64", "-w", "0", path});
    EXPECT_EQ(Common::Base64Encode(data.data(), data.size()), theirs) << length;
  }
  close(fd);
  unlink(path);
}

// ---- Number parsing --------------------------------------------------------

TEST(NumberParseTest, DecimalOrHexadecimalAndOtherRadixes) {
  // Radix 10 also accepts hexadecimal marked by a 0x prefix or an h suffix, but not both: "12h" is
  // 1 * 16 + 2 = 18, while "0x1Ah" fails. Other radixes take no marks. Blanks around the number
  // are allowed, but tabs and signs are not. 18446744073709551616 is one more than 64 bits can
  // hold and fails instead of wrapping.
  struct {
    const char* text;
    unsigned radix;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"123", 10, true, 123},
      {"  12  ", 10, true, 12},
      {"1 2", 10, false, 0},
      {"1Fh", 10, true, 31},
      {"12h", 10, true, 18},
      {"12H  ", 10, true, 18},
      {"0x1A", 10, true, 26},
      {"0X1a", 10, true, 26},
      {"00x10", 10, true, 16},
      {"0x", 10, false, 0},
      {"x1", 10, false, 0},
      {"1x0", 10, false, 0},
      {"0x1Ah", 10, false, 0},
      {"1h2", 10, false, 0},
      {"h", 10, false, 0},
      {"1F", 10, false, 0},
      {"", 10, false, 0},
      {"   ", 10, false, 0},
      {"-1", 10, false, 0},
      {"+1", 10, false, 0},
      {"1\t", 10, false, 0},
      {"18446744073709551615", 10, true, UINT64_MAX},
      {"18446744073709551616", 10, false, 0},
      {"FFFFFFFFFFFFFFFFh", 10, true, UINT64_MAX},
      {"0x10000000000000000", 10, false, 0},
      {"ff", 16, true, 255},
      {"0xff", 16, false, 0},
      {"10h", 16, false, 0},
      {"777", 8, true, 511},
      {"8", 8, false, 0},
      {"zz", 36, true, 35 * 36 + 35},
      {"", 16, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" radix " << c.radix);
    // No row expects 7, so a parser that reports success without storing a value is caught. After
    // a failure the value is not checked.
    uint64_t value = 7;
    EXPECT_EQ(Common::StringToUInt64(value, c.text, c.radix), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
    // The rows are ASCII, so copying each char to one UTF-16 unit gives the same text, and both
    // parsers must agree on it.
    std::u16string wide(c.text, c.text + strlen(c.text));
    uint64_t wide_value = 7;
    EXPECT_EQ(Common::WideStringToUInt64(wide_value, wide.c_str(), c.radix), c.ok);
    if (c.ok) {
      EXPECT_EQ(wide_value, c.value);
    }
  }
  uint64_t v = 0;
  EXPECT_FALSE(Common::StringToUInt64(v, nullptr, 10));
  EXPECT_FALSE(Common::WideStringToUInt64(v, u"1\u0661", 10));  // a non-ASCII digit
}

// ---- Paths and places ------------------------------------------------------

TEST(PathTest, AppendPathJoinsAndNormalises) {
  // A second path that starts with a slash replaces the first. Going up stops at the root, so
  // "/a/b" with "../../.." gives "/", while a relative path can shrink to nothing, as "x" with
  // ".." does.
  struct {
    const char* path;
    const char* other;
    const char* result;
  } cases[] = {
      {"/a/b", "../c", "/a/c"},  {"/", "..", "/"},         {"/a", "/x/./y", "/x/y"},
      {"/a", "b//c/", "/a/b/c"}, {"/", "a", "/a"},         {"/a/b", "../../..", "/"},
      {"/a", "", "/a"},          {"/a/b/", "c", "/a/b/c"}, {"/a/b/", "..", "/a"},
      {"", "a/b", "a/b"},        {"x", "y", "x/y"},        {"x", "..", ""},
      {"x/y", "..", "x"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    AppendPath(path, c.other);
    EXPECT_EQ(path, c.result) << c.path << " + " << c.other;
  }
}

TEST(PathTest, ModulePathIsThisProgram) {
  std::string path = Common::GetModulePath();
  char link[4096];
  // readlink writes no terminating zero, so one byte is held back for it and n says where it goes.
  ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  ASSERT_GT(n, 0);
  link[n] = 0;
  // Resolves symbolic links in the reported path, so that it can be compared with the kernel's
  // link target. The buffer comes from malloc and is freed below.
  char* real = realpath(path.c_str(), nullptr);
  ASSERT_NE(real, nullptr) << path;
  EXPECT_STREQ(real, link);
  free(real);
  EXPECT_EQ(path[0], '/');
  std::u16string wide = Common::GetModulePathW();
  EXPECT_EQ(std::string(wide.begin(), wide.end()), path);
}

TEST(PathTest, ErrorPlaceText) {
  EXPECT_EQ(Common::FormatErrorPlace({0x1aBCull, nullptr, nullptr, 0}), "0x1abc");
  EXPECT_EQ(Common::FormatErrorPlace({255, "src/x.cc", "Open", 42}), "0xff, src/x.cc:42, Open");
  EXPECT_EQ(Common::FormatErrorPlace({1, "f.cc", nullptr, 0}), "0x1, f.cc:0");
  EXPECT_EQ(Common::FormatErrorPlace({1, nullptr, "Fn", 9}), "0x1, Fn");
}

// ---- Clocks ----------------------------------------------------------------

TEST(ClockTest, WallClockMonotonicClockAndZoneBias) {
  int64_t now = Common::CurrentTimeMs();
  // time() counts whole seconds and so lags by up to 1000 ms; the tolerance of 5000 ms covers that
  // and a delay between the two calls.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)) * 1000, 5000);
  int64_t a = Common::MonotonicMs();
  int64_t b = Common::MonotonicMs();
  // Both calls may fall into the same millisecond, so equal values are fine.
  EXPECT_LE(a, b);

  const char* old = getenv("TZ");
  // Copied because setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // In a TZ value the offset is positive west of Greenwich, and the bias has the same sign: EST5
  // gives 5 * 3600000 = 18000000 ms, to be added to local time to get UTC.
  for (auto [zone, bias] : {std::pair{"UTC0", 0LL}, std::pair{"EST5", 5LL * 3600000},
                            std::pair{"JST-9", -9LL * 3600000}}) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ value again; the same is needed after the restore
    // below.
    tzset();
    EXPECT_EQ(Common::LocalTimeZoneBiasMs(), bias) << zone;
  }
  // An unset TZ and an empty one are different settings, so the test is on the pointer and not on
  // the saved text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
