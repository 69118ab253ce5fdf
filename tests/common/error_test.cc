// Error values: construction, chaining, copy on write, release.
#include "common/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

using Common::Error;

TEST(ErrorTest, CodeZeroIsEmptyWhateverTheMessage) {
  // The code alone decides: with 0 no record is kept, so message and place are dropped.
  Error e(0, u"ignored", OV_PLACE("Test"));
  EXPECT_TRUE(e.Empty());
  EXPECT_EQ(e.Code(), 0u);
  EXPECT_TRUE(e.Text().empty());
  EXPECT_TRUE(e.Cause().Empty());
}

TEST(ErrorTest, MessagesAndModuleParameter) {
  // Narrow bytes widen one to one, so E9 becomes U+00E9 and is not read as UTF-8.
  Error narrow(0x40001, "caf\xE9", OV_PLACE("Test"));
  EXPECT_EQ(narrow.Text(), u"caf\u00E9");
  Error wide(0x40002, u"The end of the file has been reached.", OV_PLACE("Test"));
  EXPECT_EQ(wide.Text(), u"The end of the file has been reached.");
  Error plain(0x40003, OV_PLACE("Test"));
  for (const Error* e : {&narrow, &wide, &plain}) {
    // The module parameter is present although no constructor was given one.
    EXPECT_STREQ(e->Record()->NarrowParam("$module"), "ov_tool_lxa64_79");
    EXPECT_EQ(e->Record()->NarrowParam("other"), nullptr);
    EXPECT_STREQ(e->Record()->ParamNames(), "$module");
  }
}

TEST(ErrorTest, SamePlaceSameIdentifier) {
  // The lambda holds a single use of OV_PLACE, so both calls give the same identifier. The later
  // use in this test has the same function name but must get another one.
  auto make = [] { return Error(1, OV_PLACE("Site")); };
  Error a = make(), b = make();
  EXPECT_EQ(a.Record()->place_id, b.Record()->place_id);
  EXPECT_STREQ(a.Record()->function, "Site");
  Error c(1, OV_PLACE("Site"));
  EXPECT_NE(a.Record()->place_id, c.Record()->place_id);
}

TEST(ErrorTest, SetCauseRules) {
  Error outer(0x40003, OV_PLACE("T"));
  Error cause(0x40004, OV_PLACE("T"));
  outer.SetCause(cause);
  EXPECT_EQ(outer.Cause().Code(), 0x40004u);
  // An empty other on a record owned alone removes the cause chain.
  outer.SetCause(Error());
  EXPECT_TRUE(outer.Cause().Empty());

  // SetCause on an empty error takes the other's chain.
  Error empty;
  empty.SetCause(cause);
  EXPECT_EQ(empty.Code(), 0x40004u);
  // The same record is shared and not copied; pointer equality shows it.
  EXPECT_EQ(empty.Record(), cause.Record());

  // A shared record is cloned: the copy keeps its chain.
  Error shared(0x40005, u"shared", OV_PLACE("T"));
  shared.SetCause(Error(0x1, OV_PLACE("T")));
  Error copy = shared;
  shared.SetCause(Error(0x2, OV_PLACE("T")));
  // At the second SetCause the record had two holders, so shared moved to a clone with cause 0x2
  // while copy kept the old record with cause 0x1.
  EXPECT_EQ(copy.Cause().Code(), 0x1u);
  EXPECT_EQ(shared.Cause().Code(), 0x2u);
  EXPECT_EQ(shared.Text(), u"shared");
  EXPECT_NE(shared.Record(), copy.Record());
}

TEST(ErrorTest, PosixRecord) {
  Error e;
  // On an empty error the operating system's record becomes the head; on a filled one, as with
  // outer below, it becomes the cause.
  e.AddPosixError(ENOENT);
  EXPECT_EQ(e.Code(), 0xFFF1u);
  EXPECT_EQ(e.Record()->NumberParam("code"), static_cast<uint64_t>(ENOENT));
  EXPECT_STREQ(e.Record()->ParamNames(), "code,$module");
  EXPECT_FALSE(e.Text().empty());

  Error outer(0x40007, OV_PLACE("T"));
  outer.SetCause(Error(0x1, OV_PLACE("T")));
  outer.AddPosixError(EACCES);  // replaces the old cause
  EXPECT_EQ(outer.Cause().Code(), 0xFFF1u);
  // The former cause 0x1 is gone and was not moved below the new record.
  EXPECT_TRUE(outer.Cause().Cause().Empty());

  // A copy of the outer record survives cloning with its errno kept.
  Error p;
  p.AddPosixError(EIO);
  // The second holder forces SetCause to clone, and the clone has to carry the error number along.
  Error keep = p;
  p.SetCause(Error(0x5, OV_PLACE("T")));
  EXPECT_EQ(p.Record()->NumberParam("code"), static_cast<uint64_t>(EIO));
  EXPECT_TRUE(keep.Cause().Empty());
}

TEST(ErrorTest, ErrnoAndPthreadHelpers) {
  // errno is set directly before the call, since other library calls in between could change it.
  errno = EPERM;
  Error e = Common::MakeErrnoError(OV_PLACE("T"), 0x40007);
  EXPECT_EQ(e.Code(), 0x40007u);
  EXPECT_EQ(e.Cause().Record()->NumberParam("code"), static_cast<uint64_t>(EPERM));
  // Result 0 means success for pthread functions, which return their error number instead of
  // setting errno.
  EXPECT_NO_THROW(Common::ThrowIfPosixError(0, 0x7, OV_PLACE("T")));
  try {
    Common::ThrowIfPosixError(EAGAIN, 0x7, OV_PLACE("T"));
    // Reached only when nothing was thrown; FAIL records the failure and returns.
    FAIL();
  } catch (const Error& thrown) {
    EXPECT_EQ(thrown.Code(), 0x7u);
    // The thrown error's own code is 0x7, so HasCode must also look through the causes to find
    // 0xFFF1.
    EXPECT_TRUE(thrown.HasCode(0xFFF1));
  }
}

TEST(ErrorTest, ParameterRecords) {
  Error e = Error::WithParams(
      0x40007, u"Error occurred while opening the file.", OV_PLACE("T"),
      {Common::ErrorParam::Wide("path", u"/tmp/x"), Common::ErrorParam::Number("time", 42),
       Common::ErrorParam::Narrow("function", "open")});
  const Common::ErrorRecord* r = e.Record();
  EXPECT_EQ(e.Text(), u"Error occurred while opening the file.");
  EXPECT_EQ(WString(r->WideParam("path")), u"/tmp/x");
  EXPECT_EQ(r->NumberParam("time"), 42u);
  EXPECT_STREQ(r->NarrowParam("function"), "open");
  EXPECT_STREQ(r->NarrowParam("$module"), "ov_tool_lxa64_79");
  // Names keep the order in which they were given, and $module comes last.
  EXPECT_STREQ(r->ParamNames(), "path,time,function,$module");
  // Cloning (copy on write) keeps every parameter.
  Error copy = e;
  e.SetCause(Error(1, OV_PLACE("T")));
  EXPECT_EQ(WString(e.Record()->WideParam("path")), u"/tmp/x");
  EXPECT_EQ(e.Record()->NumberParam("time"), 42u);
}

// Record kinds of other units fall back to the shared out-of-memory record;
// an error holding it must never change it for everyone else.
TEST(ErrorTest, SharedOutOfMemoryRecordNeverTakesACause) {
  Error cause(0x40004, OV_PLACE("T"));
  // Several rounds show that a cause set through one holder does not turn up for the next one that
  // adopts the shared record.
  for (int i = 0; i < 3; ++i) {
    Error oom = Error::Adopt(Common::ErrorRecord::OutOfMemoryRecord());
    EXPECT_EQ(oom.Code(), 0xFFF2u);
    oom.SetCause(cause);
    EXPECT_EQ(oom.Cause().Code(), 0x40004u);
    // SetCause moved this error to a record of its own, which keeps the code but can take the
    // cause.
    EXPECT_NE(oom.Record(), Common::ErrorRecord::OutOfMemoryRecord());
    Common::ErrorRecord::Release(Common::ErrorRecord::OutOfMemoryRecord());
  }
  Error fresh = Error::Adopt(Common::ErrorRecord::OutOfMemoryRecord());
  EXPECT_TRUE(fresh.Cause().Empty());
}

TEST(ErrorTest, LongChainReleasesWithoutRecursion) {
  Error chain;
  for (int i = 0; i < 200000; ++i) {
    // Codes run from 0x40001 to 0x40064. The added 1 is not needed to avoid zero, but it makes
    // each round's code differ from the bare base.
    Error outer(0x40000 + (i % 100) + 1, OV_PLACE("T"));
    outer.SetCause(chain);
    // After the move the old head is held only through the new one, so the final assignment
    // releases all 200000 records in one go.
    chain = std::move(outer);
  }
  chain = Error();  // would overflow the stack if release recursed
  SUCCEED();
}

TEST(ErrorTest, AsciiWidening) {
  std::unique_ptr<char16_t[]> w(Common::WidenAscii("a\xE9"));
  EXPECT_EQ(WString(w.get()), u"a\u00E9");
  // Narrowing keeps only the low byte, so U+01E9 becomes E9.
  std::unique_ptr<char[]> n(Common::NarrowAscii(u"a\u01E9"));
  EXPECT_STREQ(n.get(), "a\xE9");
  EXPECT_EQ(Common::WidenAscii(nullptr), nullptr);
}

}  // namespace
