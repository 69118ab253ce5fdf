// The names that tie an upload's commit to its box and archive: which
// records concern which archive of which box, read back from their names,
// and the box as messages name it.
#include "tool/commit/commit_record.h"

#include <gtest/gtest.h>

namespace {

const WString kToken = u"0123456789abcdef";

TEST(CommitRecordNames, RecordConcernsItsArchiveInItsBoxOnly) {
  const WString record = Tool::CommitRecordName(kToken, u"W/", u"SampleD.ybk");
  const struct {
    const char* what;
    WString name;
    WString box;
    WString archive;
    bool concerns;
  } cases[] = {
      {"its archive", record, u"W/", u"SampleD.ybk", true},
      {"its archive in other letter case", record, u"W/", u"sampled.YBK", true},
      {"another archive of the box", record, u"W/", u"OtherD.ybk", false},
      {"the archive in another box", record, u"V/", u"SampleD.ybk", false},
      // A box whose path begins with this box's path is another box.
      {"a longer box", record, u"W/x/", u"SampleD.ybk", false},
      // A record that names no archive, or none that can be read, concerns
      // every archive of its box.
      {"no archive named", kToken + u".ovcommit." + Tool::BoxHex(u"W/"), u"W/", u"OtherD.ybk",
       true},
      {"an archive that cannot be read", kToken + u".ovcommit." + Tool::BoxHex(u"W/") + u".zz",
       u"W/", u"OtherD.ybk", true},
      {"no record", kToken + u".SampleD.ybk", u"W/", u"SampleD.ybk", false},
      {"no token", u"token.ovcommit." + Tool::BoxHex(u"W/"), u"W/", u"SampleD.ybk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Tool::IsCommitRecordFor(c.name, c.box, c.archive), c.concerns);
  }
}

TEST(CommitRecordNames, ArchiveOfAMember) {
  EXPECT_EQ(Tool::ArchiveOfMember(u"SampleD.ybk"), u"SampleD.ybk");
  EXPECT_EQ(Tool::ArchiveOfMember(u"SampleD.YBK.jrnl"), u"SampleD.YBK");
  EXPECT_EQ(Tool::ArchiveOfMember(u"SampleF.ybk.meta"), u"SampleF.ybk");
  EXPECT_EQ(Tool::ArchiveOfMember(u"notes.jrnl"), u"");
  EXPECT_EQ(Tool::ArchiveOfMember(u"list.xml"), u"");
}

// A record made before records named their archive is told apart: it
// concerns every archive of its box until one record per archive takes its
// place.
TEST(CommitRecordNames, RecordThatNamesNoArchiveIsToldApart) {
  EXPECT_TRUE(Tool::RecordNamesNoArchive(kToken + u".ovcommit." + Tool::BoxHex(u"W/")));
  EXPECT_FALSE(Tool::RecordNamesNoArchive(Tool::CommitRecordName(kToken, u"W/", u"SampleD.ybk")));
  EXPECT_FALSE(Tool::RecordNamesNoArchive(kToken + u".SampleD.ybk"));
}

// The box is compared as the storage compares names, and every spelling of
// it takes turns under one commit lock.
TEST(CommitRecordNames, BoxInOtherLetterCaseIsTheSameBox) {
  const WString record = Tool::CommitRecordName(kToken, u"WB/", u"SampleD.ybk");
  EXPECT_TRUE(Tool::IsCommitRecordFor(record, u"wb/", u"sampled.ybk"));
  EXPECT_EQ(Tool::CommitLockName(u"WB/"), Tool::CommitLockName(u"wB/"));
  EXPECT_NE(Tool::CommitLockName(u"WB/"), Tool::CommitLockName(u"WC/"));
  // A box beyond ASCII is held as its characters: "ÉTÉ" and "été" are one
  // box, and so are "KB" and "\u212AB" (the Kelvin sign).
  const WString upper = u"\u00C9T\u00C9/", lower = u"\u00E9t\u00E9/";
  EXPECT_TRUE(
      Tool::IsCommitRecordFor(Tool::CommitRecordName(kToken, upper, u"A.ybk"), lower, u"A.ybk"));
  EXPECT_EQ(Tool::CommitLockName(upper), Tool::CommitLockName(lower));
  EXPECT_FALSE(
      Tool::IsCommitRecordFor(Tool::CommitRecordName(kToken, upper, u"A.ybk"), u"ETE/", u"A.ybk"));
  // Characters that happen to spell UTF-8 ("Ã©", as an earlier version held
  // the bytes of "é") are the box the storage holds under them: one box
  // with "ã©" and another than "é", for the records and the lock alike.
  const WString as_bytes = u"\u00C3\u00A9/", as_bytes_lower = u"\u00E3\u00A9/", e = u"\u00E9/";
  EXPECT_TRUE(Tool::IsCommitRecordFor(Tool::CommitRecordName(kToken, as_bytes, u"A.ybk"),
                                      as_bytes_lower, u"A.ybk"));
  EXPECT_EQ(Tool::CommitLockName(as_bytes), Tool::CommitLockName(as_bytes_lower));
  EXPECT_FALSE(
      Tool::IsCommitRecordFor(Tool::CommitRecordName(kToken, as_bytes, u"A.ybk"), e, u"A.ybk"));
  EXPECT_FALSE(
      Tool::IsCommitRecordFor(Tool::CommitRecordName(kToken, e, u"A.ybk"), as_bytes, u"A.ybk"));
  EXPECT_NE(Tool::CommitLockName(as_bytes), Tool::CommitLockName(e));
  EXPECT_EQ(Tool::CommitLockName(u"KB/"), Tool::CommitLockName(u"\u212AB/"));
}

TEST(CommitRecordNames, BoxAsTheUserNamedIt) {
  EXPECT_EQ(Tool::BoxText(u"W/"), "W");
  EXPECT_EQ(Tool::BoxText(u"12#acct::Box::"), "Box");
  EXPECT_EQ(Tool::BoxText(u"W\u00E9/"), "W\xC3\xA9");
  EXPECT_EQ(Tool::BoxText(u"\u212AB/"),
            "\xE2\x84\xAA"
            "B");
}

}  // namespace
