// The names of a backup's files as the storage holds them: which file is an
// image, which is its journal (by the archive's kind letter), each end and
// letter compared as the storage compares names.
#include "common/storage_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Show(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

TEST(StorageNameTest, JournalOfAnImageFollowsItsKindLetter) {
  const struct {
    const char16_t* name;
    const char16_t* image;
    bool journal;
  } cases[] = {
      // A disk backup's journal ends in ".jrnl", a file backup's in ".meta".
      {u"SampleD.ybk.jrnl", u"SampleD.ybk", true},
      {u"SampleD.ybk.meta", u"SampleD.ybk", false},
      {u"FilesF.ybk.meta", u"FilesF.ybk", true},
      {u"FilesF.ybk.jrnl", u"FilesF.ybk", false},
      // Every letter as the storage compares names, the kind's included.
      {u"SAMPLED.YBK.JRNL", u"SampleD.ybk", true},
      {u"sampled.ybk.jrnl", u"SAMPLED.YBK", true},
      {u"filesf.ybk.jrnl", u"FILESF.YBK", false},
      {u"\u00C9T\u00C9D.ybk.jrnl", u"\u00E9t\u00E9d.ybk", true},
      // The Kelvin sign is the storage's "k".
      {u"\u212AD.yb\u212A.jrnl", u"kD.ybk", true},
      // A name that says no kind takes either end.
      {u"Sample.ybk.jrnl", u"Sample.ybk", true},
      {u"Sample.ybk.meta", u"Sample.ybk", true},
      {u"D.ybk.jrnl", u"D.ybk", true},
      // Another archive's journal, and names that are no journal.
      {u"OtherD.ybk.jrnl", u"SampleD.ybk", false},
      {u"SampleD.ybk", u"SampleD.ybk", false},
      {u"SampleD.ybk.jrnl.jrnl", u"SampleD.ybk", false},
      {u".jrnl", u"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::IsJournalOf(c.name, c.image), c.journal)
        << Show(c.name) << " of " << Show(c.image);
  }
  EXPECT_EQ(Common::JournalEndOf(u"BackupD.YBK"), u".jrnl");
  EXPECT_EQ(Common::JournalEndOf(u"Backupf.ybk"), u".meta");
  EXPECT_EQ(Common::JournalEndOf(u"BackupX.ybk"), u"");
  EXPECT_EQ(Common::JournalEndOf(u"BackupD.ybk.jrnl"), u"");
  EXPECT_EQ(Common::ImageOfJournal(u"X.YBK.Meta"), u"X.YBK");
  EXPECT_EQ(Common::ImageOfJournal(u"X.txt.jrnl"), u"");
  EXPECT_TRUE(Common::IsImageName(u"BackupF.YBK"));
  EXPECT_TRUE(Common::IsImageName(u"a.yb\u212A"));
  EXPECT_FALSE(Common::IsImageName(u"ybk"));
  EXPECT_FALSE(Common::IsImageName(u"a.ybk.jrnl"));
}

}  // namespace
