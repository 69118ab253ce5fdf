// The file-name codec in a US-ASCII and a UTF-8 locale, and the identifiers
// of local entries. The converter is opened once per process, so every
// locale runs in a child process of its own.
#include "file/file_name_codec.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/the_identifier.h"

namespace {

// The loop variable is unsigned so that bytes from 0x80 up give valid indexes: 0xE9 becomes digits
// 14 and 9, "E9". A signed char would yield a negative index.
std::string HexBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Prints UTF-16 units rather than characters, so a surrogate pair appears as two groups. Four
// digits and the terminator fit the buffer.
std::string HexUnits(const std::u16string& text) {
  char buffer[8];
  std::string out;
  for (char16_t u : text) {
    if (!out.empty()) out.push_back(' ');
    snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(u));
    out += buffer;
  }
  return out;
}

// Decodes `bytes`, encodes the result back: "units -> bytes" in hex, or
// "null" for a failed step.
std::string RoundTrip(const std::string& bytes) {
  // The conversion ends at the first zero byte, so names with embedded zeros cannot be tested this
  // way. The returned arrays belong to the caller and are freed by the unique_ptr.
  std::unique_ptr<char16_t[]> wide(Common::FileNameToWide(bytes.c_str()));
  if (!wide) return "decode null";
  std::unique_ptr<char[]> back(Common::WideToFileName(wide.get()));
  if (!back) return HexUnits(wide.get()) + " -> null";
  return HexUnits(wide.get()) + " -> " + HexBytes(back.get());
}

// A failed conversion gives "null" while an empty name gives an empty string, which keeps the two
// apart in the joined results.
std::string Encode(const std::u16string& text) {
  std::unique_ptr<char[]> bytes(Common::WideToFileName(text.c_str()));
  return bytes ? HexBytes(bytes.get()) : "null";
}

// Runs `body` in a child with LANG = `lang` (and no LC_ variables); the
// child's text output comes back.
std::string InLocale(const char* lang, bool set_locale, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // LC_ALL and LC_CTYPE take precedence over LANG, so values inherited from the caller's
    // environment would otherwise decide the code page.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", lang, 1);
    if (set_locale) setlocale(LC_ALL, "");
    std::string out = body();
    // The result travels as plain bytes; gtest assertions made in the child would be lost to the
    // parent, so bodies return text instead.
    ssize_t ignored = write(fds[1], out.data(), out.size());
    (void)ignored;
    close(fds[1]);
    _exit(0);
  }
  // The parent must close its copy of the write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained. Waiting first could block both sides if the child filled
  // the pipe.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
  return out;
}

TEST(FileNameCodecTest, AsciiLocaleEscapesEveryHighByte) {
  std::string out = InLocale("C", true, [] {
    // The literal is split after \xE9 because a hex escape takes in every hex digit that follows,
    // and the "e" would become part of it.
    return RoundTrip(
               "f\xE9"
               "e") +
           "|" + Encode(u"\u00E4") + "|" + Encode(u"") + "|" + Encode(u"a\uF8FFb") + "|" +
           RoundTrip("\xC3\xA4");
  });
  // A high byte b becomes the unit 0xF800 + b, so E9 gives F8E9, and the encoder turns U+F8FF back
  // into FF. U+00E4 has no ASCII form and fails, while the empty name stays empty.
  EXPECT_EQ(out,
            "0066 F8E9 0065 -> 66 E9 65|null||61 FF 62|"
            "F8C3 F8A4 -> C3 A4");
}

TEST(FileNameCodecTest, Utf8LocaleDecodesValidAndEscapesInvalidBytes) {
  auto checks = [] {
    // EF A3 BF is the valid UTF-8 form of U+F8FF, but that unit already stands for the raw byte
    // FF. Decoding it normally would encode back as FF, so its three bytes are escaped one by one.
    return RoundTrip("\xC3\xA4") + "|" + RoundTrip("\xFF") + "|" + RoundTrip("\xEF\xA3\xBF") + "|" +
           RoundTrip(
               "a\xC3"
               "b\xE2\x82") +
           "|" + RoundTrip("\xF0\x9F\x98\x80") + "|" + RoundTrip("\xED\xA0\x80") + "|" +
           Encode(u"\xD800") + "|" + Encode(u"\uF8FF");
  };
  // E2 82 is a cut-off sequence and ED A0 80 would decode to a surrogate, so both are escaped
  // bytewise. F0 9F 98 80 is valid and becomes the pair D83D DE00. A lone D800 cannot be encoded
  // and gives null.
  const std::string expected =
      "00E4 -> C3 A4|F8FF -> FF|F8EF F8A3 F8BF -> EF A3 BF|"
      "0061 F8C3 0062 F8E2 F882 -> 61 C3 62 E2 82|D83D DE00 -> F0 9F 98 80|"
      "F8ED F8A0 F880 -> ED A0 80|null|FF";
  EXPECT_EQ(InLocale("C.UTF-8", true, checks), expected);
  // Without setlocale the code page still comes from LANG.
  EXPECT_EQ(InLocale("C.UTF-8", false, checks), expected);
}

// Any byte string survives the way to text and back, in both code pages.
std::string RandomNamesRoundTrip() {
  // The fixed seed makes a failure repeatable and gives both locales the same 3000 names.
  std::mt19937 random(99);
  for (int i = 0; i < 3000; ++i) {
    std::string name(1 + random() % 24, 'x');
    // Yields 1 to 255 and never 0, which would end the C string early and make the comparison
    // fail.
    for (char& c : name) c = static_cast<char>(1 + random() % 255);
    std::unique_ptr<char16_t[]> wide(Common::FileNameToWide(name.c_str()));
    if (!wide) return "decode null for " + HexBytes(name);
    std::unique_ptr<char[]> back(Common::WideToFileName(wide.get()));
    if (!back || name != back.get()) return "changed: " + HexBytes(name);
  }
  return "ok";
}

TEST(FileNameCodecTest, ArbitraryBytesRoundTrip) {
  // The function runs inside the child and returns its first failure as text, with the offending
  // bytes in hex.
  EXPECT_EQ(InLocale("C", true, RandomNamesRoundTrip), "ok");
  EXPECT_EQ(InLocale("C.UTF-8", true, RandomNamesRoundTrip), "ok");
}

TEST(FileNameCodecTest, ThreadsShareTheConverter) {
  std::string out = InLocale("C.UTF-8", true, [] {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element.
    std::vector<std::string> results(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &results] {
        for (int i = 0; i < 300; ++i) {
          // Mixes a valid sequence with the invalid byte FF, so each conversion both decodes and
          // escapes. The number differs per thread and round, for example 2005 for thread 2 and i
          // = 5, so a result mixed up between threads shows.
          std::string name = "n\xC3\xA4\xFF" + std::to_string(t * 1000 + i);
          std::unique_ptr<char16_t[]> wide(Common::FileNameToWide(name.c_str()));
          std::unique_ptr<char[]> back(wide ? Common::WideToFileName(wide.get()) : nullptr);
          if (!back || name != back.get()) {
            results[t] = "bad";
            return;
          }
        }
        results[t] = "ok";
      });
    }
    for (auto& th : threads) th.join();
    // Joined in thread order, so the position of "bad" tells which thread failed.
    return results[0] + results[1] + results[2] + results[3];
  });
  EXPECT_EQ(out, "okokokok");
}

TEST(TheIdentifierTest, ClonesShareTheBlock) {
  auto* id = new the_identifier(u"name", "n\xFF", 3);
  std::unique_ptr<the_identifier> a(id->Clone());
  std::unique_ptr<the_identifier> b(a->Clone());
  // The original goes away while its clones live on, so the shared block must not be freed with
  // the first owner.
  delete id;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(strcmp(a->RawName(), b->RawName()), 0);
  EXPECT_EQ(a->RawName(), b->RawName());  // one block
  EXPECT_EQ(a->RawLength(), 3u);
  EXPECT_EQ(std::u16string(a->WideName()), u"name");

  the_identifier empty(nullptr, nullptr, 0);
  // Null pointers and empty strings have to end in the same block, which the pointer comparison
  // below checks.
  the_identifier empty2(u"", "", 0);
  EXPECT_STREQ(empty.RawName(), "");
  EXPECT_EQ(empty.RawName(), empty2.RawName());  // the shared empty block
  std::unique_ptr<the_identifier> c(empty.Clone());
  EXPECT_EQ(c->RawLength(), 0u);
}

}  // namespace
