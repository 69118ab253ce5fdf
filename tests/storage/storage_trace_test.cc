// The storage trace switch and its text helpers.
#include "storage/storage_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "../network/trace_capture.h"

namespace {

using namespace QStorage;

// Runs in a fresh process (the level is fixed at the first trace of a
// process): traces one line with QSC_TRACE_LEVEL set to `value` and exits
// with the level the line arrived at, 0 when it did not arrive.
[[noreturn]] void TraceWith(const char* value) {
  setenv("QSC_TRACE_LEVEL", value, 1);
  testing_network::TraceCapture capture;
  StorageTrace(OV_PLACE("TraceWith"), "value %d", 7);
  auto events = capture.Find("value 7");
  if (events.size() != 1) exit(0);
  const auto& e = events[0];
  bool form = e.module == 0x203 && e.code == 0 &&
              e.text.rfind("tests/storage/storage_trace_test.cc:", 0) == 0 &&
              e.text.find(": value 7") != std::string::npos;
  exit(form ? 10 + e.level : 99);
}

TEST(StorageTraceDeathTest, LevelComesFromTheExactVariableValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TraceWith("debug"), testing::ExitedWithCode(11), "");
  EXPECT_EXIT(TraceWith("info"), testing::ExitedWithCode(12), "");
  EXPECT_EXIT(TraceWith("Debug"), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(TraceWith(""), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(TraceWith("debug "), testing::ExitedWithCode(0), "");
}

TEST(StorageTraceDeathTest, LevelIsFixedAtTheFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QSC_TRACE_LEVEL", "info", 1);
        StorageTrace(OV_PLACE("First"), "first");
        TraceWith("debug");  // later changes have no effect: still level 2
      },
      testing::ExitedWithCode(12), "");
}

TEST(StorageTraceDeathTest, LongLinesAreCutTo4096Bytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QSC_TRACE_LEVEL", "debug", 1);
        testing_network::TraceCapture capture;
        std::string big(10000, 'x');
        StorageTrace(OV_PLACE("Long"), "%s", big.c_str());
        auto events = capture.Find("xxxx");
        exit(events.size() == 1 && events[0].text.size() == 4095 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TextHelpers, U64ToText) {
  EXPECT_EQ(U64ToText(0), "0");
  EXPECT_EQ(U64ToText(18446744073709551615ull), "18446744073709551615");
}

TEST(TextHelpers, ParseU64TakesAnyCBase) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"443", true, 443}, {"0x1F", true, 31}, {"017", true, 15}, {"12ab", false, 12},
      {"", false, 0},     {"0", true, 0},     {"08", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t value = 777;
    EXPECT_EQ(ParseU64(c.text, value), c.ok) << c.text;
    if (*c.text) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(TextHelpers, FormatTextTruncates) {
  EXPECT_EQ(FormatText("%s=%llu", "a", 5ull), "a=5");
  std::string big(5000, 'y');
  EXPECT_EQ(FormatText("%s", big.c_str()).size(), 4095u);
}

}  // namespace
