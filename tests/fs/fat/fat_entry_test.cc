// Directory-entry decoding, label conversion, timestamps and the metadata
// map of the FAT base.
#include "fs/fat/fat_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <functional>

#include "common/byte_order.h"
#include "common/text_conversion.h"
#include "fs/fat/fat_fixtures.h"

namespace {

using resizer::CountLongNameEntries;

// A run of n long-name entries for `name` followed by its short entry.
std::vector<uint8_t> LongNameRun(const char* shortName, uint32_t n) {
  // Zero fill matters: bytes 26 and 27 of a long-name entry, its cluster field, must stay 0 for
  // the run to count as sound.
  std::vector<uint8_t> run((n + 1) * 32, 0);
  uint8_t* shortEntry = run.data() + n * 32;
  std::memcpy(shortEntry, shortName, 11);
  shortEntry[11] = 0x20;
  // Taken only after the 11 name bytes are in place, because every long-name entry repeats this
  // sum to tie itself to the short entry.
  const uint8_t sum = resizer::ShortNameChecksum(shortEntry);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* e = run.data() + k * 32;
    // Sequence numbers fall towards the short entry, and the first entry also carries the
    // last-part flag 0x40: n = 2 gives 0x42, then 0x01.
    e[0] = static_cast<uint8_t>(n - k) | (k == 0 ? 0x40 : 0);
    e[11] = 0x0F;
    e[13] = sum;
    for (int u = 0; u < 13; ++u) {
      // Byte offsets of the 13 UTF-16 units; the gaps leave bytes 11 to 13 and the cluster field
      // alone.
      static const uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      // The entry next to the short one holds the start of the name: for n = 2, k = 1 stores a to
      // m and k = 0 stores n to z.
      Common::StoreLe16(e + kOffsets[u], static_cast<uint16_t>('a' + (n - 1 - k) * 13 + u));
    }
  }
  return run;
}

TEST(FatEntry, ChecksumOfAShortName) {
  // Worked by hand: rotate right, add the next byte.
  uint8_t sum = 0;
  const char* name = "README  TXT";
  // The cast drops the carry: at the second 'E', 0x8D is odd and turns into 0x80 + 0x46 = 0xC6,
  // and adding 0x45 gives 0x10B, kept as 0x0B.
  for (int i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + static_cast<uint8_t>(name[i]));
  EXPECT_EQ(resizer::ShortNameChecksum(reinterpret_cast<const uint8_t*>(name)), sum);
}

TEST(FatEntry, LongNameRunsValidateOnlyWhenWhole) {
  // `expected` counts a run of a file's name; `label` a run as sound whose
  // entry carries the label bit (a file's entry that gained it).
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    // Zeroed 32-byte entries appended after the damage; 40 of them make 43 in all, so a claimed
    // count of 21 is not refused for lack of room.
    uint64_t extraRoom;
    uint32_t expected;
    uint32_t label = 0;
  };
  // In each run, r[0] and r[32] start the long-name entries and r[64] the short entry.
  const Case cases[] = {
      {"whole", [](auto&) {}, 0, 2},
      {"no last flag", [](auto& r) { r[0] &= 0xBF; }, 0, 0},
      {"sequence out of order", [](auto& r) { r[32] = 3; }, 0, 0},
      {"checksum differs", [](auto& r) { r[32 + 13] ^= 1; }, 0, 0},
      {"short name changed", [](auto& r) { r[64] ^= 1; }, 0, 0},
      {"cluster field set", [](auto& r) { r[26] = 1; }, 0, 0},
      {"short entry deleted", [](auto& r) { r[64] = 0xE5; }, 0, 0},
      {"short entry is a label", [](auto& r) { r[64 + 11] = 0x08; }, 0, 0, 2},
      {"short entry gained the label bit", [](auto& r) { r[64 + 11] = 0x2F; }, 0, 0, 2},
      {"label entry of another name", [](auto& r) { r[64 + 11] = 0x08, r[64] ^= 1; }, 0, 0, 0},
      {"followed by a long-name entry", [](auto& r) { r[64 + 11] = 0x0F; }, 0, 0, 0},
      {"count above 20", [](auto& r) { r[0] = 0x40 | 21; }, 40, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> run = LongNameRun("LONGNA~1TXT", 2);
    c.damage(run);
    run.resize(run.size() + c.extraRoom * 32);
    EXPECT_EQ(CountLongNameEntries(run.data(), run.size() / 32), c.expected) << c.what;
    // Both counters see each run, so one accepted as a label's must give 0 as a file's, and the
    // reverse.
    EXPECT_EQ(resizer::CountLabelLongNameEntries(run.data(), run.size() / 32), c.label) << c.what;
  }
  std::vector<uint8_t> run = LongNameRun("LONGNA~1TXT", 2);
  EXPECT_EQ(CountLongNameEntries(run.data(), 2), 0u) << "short entry outside the buffer";
  // Takes the short entry and walks backwards from it, hence "abc" from the nearest long-name
  // entry.
  EXPECT_EQ(resizer::LongEntryName(run.data() + 64, 2).substr(0, 3), u"abc");
}

TEST(FatEntry, ShortNamesHonourCaseFlagsAndTheE5Stand_in) {
  uint8_t e[32] = {};
  std::memcpy(e, "README  TXT", 11);
  // Bit 0x08 lowers the base name and 0x10 the extension, so 0x18 lowers both.
  e[12] = 0x08;
  EXPECT_EQ(resizer::ShortEntryName(e), u"readme.TXT");
  e[12] = 0x18;
  EXPECT_EQ(resizer::ShortEntryName(e), u"readme.txt");
  // A first byte of 0xE5 would mark the entry deleted, so 0x05 is stored for it. The literal is
  // split because "\x05BC" would read as one hex escape.
  std::memcpy(e,
              "\x05"
              "BC     "
              "   ",
              11);
  e[12] = 0;
  WString expected;
  Common::OemToWide(expected,
                    "\xE5"
                    "BC",
                    3);
  EXPECT_EQ(resizer::ShortEntryName(e), expected);
}

TEST(FatEntry, DosTimesAreLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(resizer::DosTimeToMs(0x21, 0, 0), 315532800000);  // 1980-01-01
  // 2024-02-29 13:45:58.50
  const uint16_t date = static_cast<uint16_t>((44 << 9) | (2 << 5) | 29);
  // The low five bits count two-second steps, so 29 is 58 seconds; the third argument below adds
  // 50 hundredths.
  const uint16_t time = static_cast<uint16_t>((13 << 11) | (45 << 5) | 29);
  EXPECT_EQ(resizer::DosTimeToMs(date, time, 50), 1709214358500);
}

TEST(FatLabel, TextBecomesElevenOemBytes) {
  resizer::FAT16Processor p;
  p.SetLabelFromText(u"Twelve chars");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.volumeLabel), 11), "Twelve char");
  EXPECT_EQ(p.label, std::u16string(u"Twelve char"));
  // A character outside ASCII is refused, named, and the label kept:
  // fsck.fat calls such a label invalid. U+00D5 (0xE5 in code page 850,
  // the deleted-entry marker) was once written as "xabc"; U+2603, which
  // the code page lacks, once left the label as it was under a success.
  for (const std::u16string& text : {std::u16string(u"\u00D5abc"), std::u16string(u"A\u2603")}) {
    std::string said;
    try {
      p.SetLabelFromText(text.c_str());
    } catch (const Common::Error& e) {
      said = Common::ToUtf8(e.Text());
    }
    std::string shown;
    // Picks the refused character: index 0 for U+00D5, index 1 where an ASCII 'A' comes first.
    Common::WideToUtf8(shown, text.c_str() + (text[0] < 0x80 ? 1 : 0), 1);
    const std::string why = "a FAT label may not hold a character outside ASCII ('" + shown + "')";
    EXPECT_EQ(said, "Cannot set volume label: " + why + ".");
    EXPECT_EQ(resizer::FATProcessor::LabelTextRefusal(text.c_str(), text.size()), why);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.volumeLabel), 11), "Twelve char");
  }
  EXPECT_EQ(resizer::FATProcessor::LabelTextRefusal(u"A+B", 3), "a FAT label may not hold '+'");
  EXPECT_EQ(resizer::FATProcessor::LabelTextRefusal(u"My disk-1!", 10), "");
  p.SetLabelFromText(u"");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.volumeLabel), 11), "           ");
  EXPECT_EQ(p.label[0], 0);
  // A zero inside the label reads as a space, while trailing spaces and zeros are cut.
  const uint8_t withZeros[11] = {'A', 0, 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0};
  p.SetLabelBytes(withZeros);
  EXPECT_EQ(p.label, std::u16string(u"A B"));
}

TEST(FatMetadata, RangesOfTheReservedAreaActiveFatAndRoot) {
  resizer::FAT16Processor small;
  small.reservedSectors = 4, small.fatSectors = 10, small.fatCount = 2, small.rootSectors = 32;
  small.firstDataSector = small.FirstDataSectorOf();
  resizer::NumberArray map;
  // The map lists sector bounds, start then exclusive end: [0, 14) joins the reserved area to the
  // first FAT, the idle copy at 14 to 23 is left out, and [24, 56) is the root.
  small.GetMetadata(&map);
  ASSERT_EQ(map.Count(), 4u);
  EXPECT_EQ(map.Get(0), 0u);
  EXPECT_EQ(map.Get(1), 14u);
  EXPECT_EQ(map.Get(2), 24u);
  EXPECT_EQ(map.Get(3), 56u);
  small.activeFAT = 1;  // the second copy runs on into the root area
  // The map is reused, and a count of 4 again shows that the call replaces the old bounds.
  small.GetMetadata(&map);
  ASSERT_EQ(map.Count(), 4u);
  EXPECT_EQ(map.Get(1), 4u);
  EXPECT_EQ(map.Get(2), 14u);
  EXPECT_EQ(map.Get(3), 56u);

  resizer::FAT32Processor large;
  large.reservedSectors = 32, large.fatSectors = 100, large.fatCount = 2;
  large.firstDataSector = large.FirstDataSectorOf();
  large.GetMetadata(&map);
  ASSERT_EQ(map.Count(), 3u);
  EXPECT_EQ(map.Get(1), 132u);
  // 32 + 2 * 100 = 232 is the first data sector; this bound has no end after it.
  EXPECT_EQ(map.Get(2), 232u);
}

TEST(FatTemplate, GenericBootSectorBootsNothingAndSaysSo) {
  uint8_t s[512];
  resizer::CopyGenericBootTemplate(s);
  EXPECT_EQ(s[0], 0xE9);
  // The jump's displacement counts from the end of its three bytes, hence the + 3.
  EXPECT_EQ(Common::LoadLe16(s + 1) + 3, 0x1AC);
  EXPECT_EQ(std::memcmp(s + 0x1BA, "Non-system disk, press any key...", 33), 0);
  EXPECT_EQ(std::memcmp(s + 0x1DD, "VOLKRIT SYS", 11), 0);
  EXPECT_EQ(Common::LoadLe16(s + 510), 0xAA55);
}

}  // namespace
