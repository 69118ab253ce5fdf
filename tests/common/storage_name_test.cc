// The names of a backup's files as the storage holds them: which file is an
// image, which is its journal (by the archive's kind letter), each end and
// letter compared as the storage compares names; where a name's rest
// begins after a prefix (the simulator's listings), as the whole-name
// folding says.
#include "common/storage_name.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Where a name's rest begins after a prefix, for the simulator's listings:
// at the character boundary k where the folded front of the name equals the
// folded prefix (FoldStorageName, by which the store keys its files),
// npos where there is none. Drawn from letters of both cases, characters
// whose folding has another length in bytes (the Kelvin sign, the long s),
// separators and bytes that start no character.
TEST(StorageNameTest, PrefixEndAgreesWithTheWholeNameFolding) {
  const std::vector<std::string> pieces = {
      "a", "A", "k", "K", "\xE2\x84\xAA" /* Kelvin */, "s", "S", "\xC5\xBF" /* long s */,
      "\xC3\xA9", "\xC3\x89", ":", "::", "/", "#", "\x80", "\xE2\x84" /* cut short */, "\xFF"};
  // The character boundaries of a UTF-8 name, as the walk takes them.
  const auto boundaries = [](const std::string& name) {
    std::vector<size_t> at = {0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      at.push_back(static_cast<size_t>(i));
    }
    return at;
  };
  std::mt19937 random(20261216);
  size_t matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string name, prefix;
    const int name_pieces = static_cast<int>(random() % 7);
    for (int i = 0; i < name_pieces; ++i) name += pieces[random() % pieces.size()];
    // Half the prefixes are a front of the name in other letters.
    if (random() % 2 == 0) {
      const std::vector<size_t> at = boundaries(name);
      const std::string front = name.substr(0, at[random() % at.size()]);
      for (char c : front)
        prefix.push_back(c >= 'a' && c <= 'z' && random() % 2 ? static_cast<char>(c - 'a' + 'A') : c);
    } else {
      const int prefix_pieces = static_cast<int>(random() % 4);
      for (int i = 0; i < prefix_pieces; ++i) prefix += pieces[random() % pieces.size()];
    }
    size_t expected = std::string_view::npos;
    const std::string folded_prefix = Common::FoldStorageName(std::string_view(prefix));
    for (size_t k : boundaries(name)) {
      if (Common::FoldStorageName(std::string_view(name).substr(0, k)) == folded_prefix) {
        expected = k;
        break;
      }
    }
    if (expected != std::string_view::npos) ++matched;
    EXPECT_EQ(Common::StorageNamePrefixEnd(name, prefix), expected)
        << "name " << ::testing::PrintToString(name) << " prefix "
        << ::testing::PrintToString(prefix);
  }
  EXPECT_GT(matched, 5000u);
  EXPECT_EQ(Common::StorageNamePrefixEnd("\xE2\x84\xAA" "D.ybk", "kd."), 5u);
  EXPECT_EQ(Common::StorageNamePrefixEnd("box::f", "BOX::"), 5u);
  EXPECT_EQ(Common::StorageNamePrefixEnd("bo", "box"), std::string_view::npos);
}

}  // namespace
