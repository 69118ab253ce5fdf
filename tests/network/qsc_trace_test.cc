// The storage client's trace lines: QSC_TRACE_LEVEL, the "file:line: "
// prefix, the level and module of the events, and what SafeExecute traces.
// QSC_TRACE_LEVEL is read once per process, so this program sets it to
// "debug" before anything runs.
#include "network/qsc_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "network/task_manager.h"
#include "trace_capture.h"

namespace {

// Captures trace events and checks their level, module and text. The initialiser runs before main
// and keeps the result of setenv, 0 on success, which a test asserts before it counts on tracing.
// QscTraceLevel reads the environment on each call, whereas tracing itself keeps the level it
// found first, so the level test can change the variable and put it back.
const int kSetLevel = setenv("QSC_TRACE_LEVEL", "debug", 1);

using Network::Storage::QscTrace;
using Network::Storage::QscTraceLevel;
using ::testing::MatchesRegex;
using testing_network::TraceCapture;

TEST(QscTraceTest, LevelFromTheEnvironment) {
  // Matching is exact: another case or a trailing space gives 0, the same as an unset variable.
  struct Case {
    const char* value;
    int level;
  } cases[] = {{"debug", 1}, {"info", 2}, {"DEBUG", 0}, {"debug ", 0}, {"", 0}, {"warn", 0}};
  for (const Case& c : cases) {
    setenv("QSC_TRACE_LEVEL", c.value, 1);
    EXPECT_EQ(QscTraceLevel(), c.level) << c.value;
  }
  unsetenv("QSC_TRACE_LEVEL");
  EXPECT_EQ(QscTraceLevel(), 0);
  setenv("QSC_TRACE_LEVEL", "debug", 1);
}

TEST(QscTraceTest, LinesCarryTheirPlaceAndAreCutAtTheBuffer) {
  ASSERT_EQ(kSetLevel, 0);
  TraceCapture trace;
  QscTrace(OV_PLACE("Test"), "value %d of %s", 7, "x\xC3\xA9");
  std::string long_text(5000, 'L');
  QscTrace(OV_PLACE("Test"), "%s", long_text.c_str());
  auto events = trace.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, 1);
  EXPECT_EQ(events[0].module, 0x203u);
  EXPECT_EQ(events[0].code, 0u);
  EXPECT_THAT(events[0].text,
              MatchesRegex("tests/network/qsc_trace_test\\.cc:[0-9]+: value 7 of x\xC3\xA9"));
  // The 5000 letters are cut so that prefix and message together have 4095 characters, a 4096-byte
  // buffer less its zero.
  EXPECT_EQ(events[1].text.size(), 4095u);
}

TEST(QscTraceTest, SafeExecuteTracesTheErrorWithItsPlace) {
  TraceCapture trace;
  Network::Storage::SafeExecute([] { throw Common::Error(0x30412, OV_PLACE("Connect")); });
  Network::Storage::SafeExecute([] { throw std::runtime_error("bad thing"); });
  // The int is traced and then passed on, unlike the two errors above, which SafeExecute swallows.
  EXPECT_THROW(Network::Storage::SafeExecute([] { throw 1; }), int);
  auto events = trace.Events();
  ASSERT_EQ(events.size(), 3u);
  // Two places appear: the prefix names the code that traces, the quoted error the line in this
  // test that threw it.
  EXPECT_THAT(events[0].text,
              MatchesRegex("src/network/task_manager\\.cc:[0-9]+: Unexpected: 'Error: 0x00030412, "
                           "tag: 0x[0-9a-fA-F]+.*qsc_trace_test\\.cc.*Connect.*'"));
  EXPECT_NE(events[1].text.find(": Unexpected std::exception: 'bad thing'"), std::string::npos)
      << events[1].text;
  EXPECT_NE(events[2].text.find(": Unknown exception, rethrowing"), std::string::npos);
}

}  // namespace
