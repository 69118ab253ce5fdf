// Journal replay: a volume whose journal holds transactions reads the same
// through the overlay as after the commit, sleuthkit sees the committed
// result, and damaged journals end with a clear error or replay nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_journal_format.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "fs/hfsplus/hfsplus_processor.h"
#include "fs/hfsplus/hfsplus_replay_map.h"
#include "hfsplus_test_support.h"

namespace resizer {
namespace {

using hfsplus::ReplayItem;
using hfsplus::ReplayMap;

std::string Bitmap(const std::string& image, const std::string& out) {
  fstest::RunResult r = fstest::FsProc("bitmap '" + image + "' --out '" + out + "'");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::ifstream f(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(HFSPlusJournal, OverlayReadsWhatTheCommitWrites) {
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx);
    fstest::ScratchDir dir;
    const std::string image = dir.File("j.img");
    fstest::RunResult fixture = hfstest::MakeFixture(image, "journal", hfsx);
    ASSERT_EQ(fixture.exitCode, 0);

    // Sleuthkit does not replay journals: it sees the volume as written.
    const std::string before = fstest::Run("fsstat '" + image + "'").out;
    EXPECT_EQ(hfstest::Field(before, "Volume Name"), fixture.keys["label"]);
    EXPECT_EQ(hfstest::Field(before, "Number of Free Blocks"), fixture.keys["free_blocks"]);

    hfstest::VolumeRead overlay = hfstest::ReadVolume(image);
    ASSERT_FALSE(overlay.error) << fstest::Text(overlay.error);
    EXPECT_EQ(overlay.info.type, hfsx ? kFsHFSX : kFsHFSPlus);
    EXPECT_EQ(overlay.label, fixture.keys["journaled_label"]);
    EXPECT_EQ(std::to_string(overlay.info.freeBlocks), fixture.keys["journaled_free_blocks"]);
    EXPECT_EQ(std::to_string(overlay.info.fileCount), fixture.keys["journaled_files"]);
    const std::string bitmapBefore = Bitmap(image, dir.File("before.bits"));

    fstest::RunResult commit = fstest::FsProc("fixup '" + image + "' --keep /dev/null");
    ASSERT_EQ(commit.exitCode, 0) << commit.out;

    hfstest::VolumeRead after = hfstest::ReadVolume(image);
    ASSERT_FALSE(after.error) << fstest::Text(after.error);
    EXPECT_EQ(after.label, overlay.label);
    EXPECT_EQ(after.info.freeBlocks, overlay.info.freeBlocks);
    EXPECT_EQ(after.info.fileCount, overlay.info.fileCount);
    EXPECT_EQ(Bitmap(image, dir.File("after.bits")), bitmapBefore);

    const std::string committed = fstest::Run("fsstat '" + image + "'").out;
    EXPECT_EQ(hfstest::Field(committed, "Volume Name"), fixture.keys["journaled_label"]);
    EXPECT_EQ(hfstest::Field(committed, "Number of Free Blocks"),
              fixture.keys["journaled_free_blocks"]);
    EXPECT_EQ(hfstest::Field(committed, "Number of files"), fixture.keys["journaled_files"]);

    // The journal is empty: start = end, a valid checksum, the rest of the
    // header's block zero; a second commit finds nothing.
    const std::vector<uint8_t> block = hfstest::FileBytes(image, 3 * 4096, 4096);
    hfsplus::JournalHeader h;
    ASSERT_TRUE(hfsplus::DecodeJournalHeader(block, &h));
    EXPECT_EQ(h.start, h.end);
    EXPECT_EQ(h.checksum, hfsplus::JournalChecksum(Common::Bytes(block.data(), 44), 36));
    EXPECT_EQ(std::count(block.begin() + 44, block.end(), 0), 4096 - 44);
    EXPECT_EQ(fstest::FsProc("fixup '" + image + "' --keep /dev/null").exitCode, 0);
  }
}

// A copy moves the used blocks, the journal among them: the copy reads as
// its source does through the overlay.
TEST(HFSPlusJournal, CopyKeepsTheJournal) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("j.img"), copy = dir.File("c.img");
  fstest::RunResult fixture = hfstest::MakeFixture(image, "journal");
  ASSERT_EQ(fixture.exitCode, 0);
  fstest::RunResult r = fstest::FsProc("copy '" + image + "' '" + copy + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  hfstest::VolumeRead read = hfstest::ReadVolume(copy);
  ASSERT_FALSE(read.error) << fstest::Text(read.error);
  EXPECT_EQ(read.label, fixture.keys["journaled_label"]);
  EXPECT_EQ(std::to_string(read.info.freeBlocks), fixture.keys["journaled_free_blocks"]);
  EXPECT_EQ(Bitmap(copy, dir.File("c.bits")), Bitmap(image, dir.File("j.bits")));
}

// A volume left mounted (not cleanly unmounted, inconsistent): a copy to a
// new image and a copy onto itself mark their result cleanly unmounted
// where the journal has nothing to replay, and keep the marks where it
// holds transactions, which make the volume whole only once replayed.
TEST(HFSPlusJournal, ResultsMarkedCleanOnlyWithNothingToReplay) {
  struct Row {
    const char* variant;
    uint32_t after;  // the result's home header's attributes
  } rows[] = {{"clean", 0x2100}, {"journal", 0x2800}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variant);
    fstest::ScratchDir dir;
    const std::string image = dir.File("j.img"), copy = dir.File("c.img");
    ASSERT_EQ(hfstest::MakeFixture(image, row.variant).exitCode, 0);
    ASSERT_EQ(hfstest::Be32At(image, hfsplus::kHeaderOffset + hfsplus::kHdrAttributes), 0x2100u);
    hfstest::PatchBe32(image, hfsplus::kHeaderOffset + hfsplus::kHdrAttributes, 0x2800);
    fstest::RunResult r = fstest::FsProc("copy '" + image + "' '" + copy + "'");
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    r = fstest::FsProc("copy '" + image + "' '" + image + "'");
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    for (const std::string& result : {copy, image}) {
      SCOPED_TRACE(result);
      EXPECT_EQ(hfstest::Be32At(result, hfsplus::kHeaderOffset + hfsplus::kHdrAttributes),
                row.after);
    }
  }
}

// The first transaction's second block wraps from the ring's end to its
// start: collected, it gives two map items for one block.
TEST(HFSPlusJournal, WrappedBlockBecomesTwoPieces) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("j.img");
  ASSERT_EQ(hfstest::MakeFixture(image, "journal").exitCode, 0);
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  ASSERT_TRUE(disk);
  HFSPlusProcessor p;
  p.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
  p.ReadSuperblock();
  p.ApplyJournal();
  // The volume header's block, the allocation block in two pieces (sectors
  // 8-11 at the ring's end, 12-15 at its start) and the catalog leaf.
  const auto& items = p.GetJournal().Map().Items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.at(0).last, 7u);
  EXPECT_EQ(items.at(8).last, 11u);
  EXPECT_EQ(items.at(12).last, 15u);
  EXPECT_EQ(items.at(12).journalFirst, (3u * 4096 + 512) / 512);
  EXPECT_EQ(items.at(2074 * 8).last, 2074u * 8 + 7);
  EXPECT_EQ(p.journalBlocks, 2048u);
}

TEST(HFSPlusJournal, DamagedJournals) {
  struct Case {
    const char* variant;
    const char* message;  // null: reads the volume as written, no error
  } cases[] = {
      {"bad-size",
       "0x7001E Journal contains unfinished transactions. [hfsplus::Journal: size has an invalid "
       "value]"},
      {"big-endian",
       "0x7001E Journal contains unfinished transactions. [hfsplus::Journal: header is corrupted]"},
      {"overrun",
       "0x7001E Journal contains unfinished transactions. [hfsplus::Journal: transaction is "
       "corrupted]"},
      {"bad-count",
       "0x7001E Journal contains unfinished transactions. [hfsplus::Journal: transaction is "
       "corrupted]"},
      {"bad-checksum", nullptr},
      {"needs-init", nullptr},
      {"clean", nullptr},
  };
  fstest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string image = dir.File(std::string(c.variant) + ".img");
    fstest::RunResult fixture = hfstest::MakeFixture(image, c.variant);
    ASSERT_EQ(fixture.exitCode, 0);
    const std::string sum = fstest::Sha256(image, 0, 16 * 1024 * 1024);
    hfstest::VolumeRead read = hfstest::ReadVolume(image);
    fstest::RunResult commit = fstest::FsProc("fixup '" + image + "' --keep /dev/null");
    if (c.message != nullptr) {
      EXPECT_EQ(hfstest::Reported(read.error), c.message);
      EXPECT_EQ(commit.exitCode, 1);
      EXPECT_EQ(commit.keys["result"], "0x7001E");
      EXPECT_EQ(commit.keys["message"], "Journal contains unfinished transactions.");
      EXPECT_EQ(fstest::Sha256(image, 0, 16 * 1024 * 1024), sum) << "a refused commit wrote";
    } else {
      ASSERT_FALSE(read.error) << fstest::Text(read.error);
      EXPECT_EQ(read.label, fixture.keys["label"]);
      EXPECT_EQ(std::to_string(read.info.freeBlocks), fixture.keys["free_blocks"]);
      EXPECT_EQ(commit.exitCode, 0);
      EXPECT_EQ(hfstest::ReadVolume(image).label, fixture.keys["label"]);
    }
  }
}

TEST(HFSPlusJournal, NewerCopiesCutOlderOnes) {
  ReplayMap map;
  map.Insert(10, 10, 100);  // 10-19 -> 100-109
  map.Insert(12, 3, 200);   // 12-14 -> 200-202
  map.Insert(18, 4, 300);   // 18-21 -> 300-303
  std::vector<std::vector<uint64_t>> runs;
  map.ForEachOverlap(0, 40, [&](uint64_t v, uint64_t j, uint64_t n) { runs.push_back({v, j, n}); });
  const std::vector<std::vector<uint64_t>> expected = {
      {10, 100, 2}, {12, 200, 3}, {15, 105, 3}, {18, 300, 4}};
  EXPECT_EQ(runs, expected);
  runs.clear();
  map.ForEachOverlap(13, 3, [&](uint64_t v, uint64_t j, uint64_t n) { runs.push_back({v, j, n}); });
  const std::vector<std::vector<uint64_t>> inside = {{13, 201, 2}, {15, 105, 1}};
  EXPECT_EQ(runs, inside);
  map.Insert(5, 30, 400);  // covers everything
  EXPECT_EQ(map.Size(), 1u);
}

TEST(HFSPlusJournal, Checksum) {
  // c = (c << 8) ^ (c + b), complemented: for "ab", c = 0x61, then 0x6100 ^ 0xC3.
  const uint8_t ab[] = {'a', 'b'};
  EXPECT_EQ(hfsplus::JournalChecksum(Common::Bytes(ab, 2)), ~uint32_t{0x61C3});
  EXPECT_EQ(hfsplus::JournalChecksum(Common::Bytes(ab, 2), 0), ~uint32_t{0});
}

}  // namespace
}  // namespace resizer
