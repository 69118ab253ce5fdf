// The trace registry: level test, registration by text callback, error events
// delivered as text to sinks without an error callback.
#include "common/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One delivered event. The error flag tells which kind of callback received it, as both kinds
// write to the same list.
struct Seen {
  int32_t level;
  uint32_t module, code;
  std::u16string text;
  bool error;
};
// Global because the callbacks are plain functions and the tests register them with a null
// context; SetUp empties both lists.
std::vector<Seen> g_a, g_b;

void TextA(void*, int32_t level, uint32_t module, uint32_t code, const char16_t* text) {
  g_a.push_back({level, module, code, text ? text : u"", false});
}
void TextB(void*, int32_t level, uint32_t module, uint32_t code, const char16_t* text) {
  g_b.push_back({level, module, code, text ? text : u"", false});
}
void ErrorB(void*, int32_t level, const Common::Error& e) {
  // Keeps the error's undivided code and stores 0 as module, unlike the text path, where the code
  // arrives split in two.
  g_b.push_back({level, 0, e.Code(), e.Text(), true});
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_a.clear();
    g_b.clear();
    Common::SetTraceLevel(1);
  }
  // Registrations and the level outlive a test, so they are undone here. Tests that registered
  // only one callback, or none, rely on unregistering an absent one doing no harm.
  void TearDown() override {
    Common::UnregisterTraceCallbacks(TextA);
    Common::UnregisterTraceCallbacks(TextB);
    Common::SetTraceLevel(2);
  }
};

TEST_F(TraceTest, EventsBeforeRegistrationAreDropped) {
  Common::TraceText(5, 3, 1, u"nobody listens");
  Common::TraceError(5, Common::Error(0x40001, OV_PLACE("T")));
  EXPECT_TRUE(g_a.empty());
}

TEST_F(TraceTest, LevelTestAndFanOut) {
  Common::RegisterTraceCallbacks(TextA, nullptr, nullptr);
  Common::RegisterTraceCallbacks(TextB, nullptr, ErrorB);
  // With the level at 1, an event of level 0 is dropped while levels 1 and 2 pass, which leaves
  // two events per sink.
  Common::TraceText(0, 3, 1, u"too low");
  Common::TraceText(1, 3, 2, u"passes");
  Common::TraceTextNarrow(2, 0x203, 0, "narrow \xE9");
  ASSERT_EQ(g_a.size(), 2u);
  EXPECT_EQ(g_a[0].text, u"passes");
  // The narrow byte 0xE9 arrives as U+00E9, the character with the same number.
  EXPECT_EQ(g_a[1].text, u"narrow \u00E9");
  EXPECT_EQ(g_a[1].module, 0x203u);
  EXPECT_EQ(g_b.size(), 2u);
}

TEST_F(TraceTest, ErrorEventBecomesTextWithoutErrorCallback) {
  Common::RegisterTraceCallbacks(TextA, nullptr, nullptr);
  Common::RegisterTraceCallbacks(TextB, nullptr, ErrorB);
  Common::TraceError(4, Common::Error(0x40004, u"The disk is full.", OV_PLACE("T")));
  ASSERT_EQ(g_a.size(), 1u);
  // For a sink without an error callback the code 0x40004 is divided: 4 above the low 16 bits
  // becomes the module and 4 in the low 16 bits the code.
  EXPECT_EQ(g_a[0].module, 4u);
  EXPECT_EQ(g_a[0].code, 4u);
  EXPECT_EQ(g_a[0].text, u"The disk is full.");
  ASSERT_EQ(g_b.size(), 1u);
  EXPECT_TRUE(g_b[0].error);
  EXPECT_EQ(g_b[0].code, 0x40004u);
}

TEST_F(TraceTest, SameCallbackRegisteredTwiceKeepsOneEntry) {
  Common::RegisterTraceCallbacks(TextB, nullptr, nullptr);
  Common::RegisterTraceCallbacks(TextB, nullptr, ErrorB);
  Common::TraceError(1, Common::Error(0x1, OV_PLACE("T")));
  ASSERT_EQ(g_b.size(), 1u);
  EXPECT_TRUE(g_b[0].error);  // the second registration's callbacks hold
  Common::UnregisterTraceCallbacks(TextB);
  Common::TraceText(9, 0, 0, u"gone");
  // The count stays at 1 because the event after unregistering reached nobody.
  EXPECT_EQ(g_b.size(), 1u);
  Common::RegisterTraceCallbacks(TextB, nullptr, nullptr);  // a new registry
  Common::TraceText(9, 0, 0, u"back");
  EXPECT_EQ(g_b.size(), 2u);
}

}  // namespace
