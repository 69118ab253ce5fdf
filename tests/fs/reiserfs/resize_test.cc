// Resizing and moving: copies into new geometries, shrinking and growing in
// place, and moves on the same image in both directions (also by a part of
// a block) all leave volumes reiserfsck finds clean with every file's
// content unchanged, as the fixture's own reader sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "fs/framework/recording_disk.h"
#include "reiserfs_test_support.h"
#include "support/case_name.h"

namespace resizer {
namespace {

using namespace reiserfstest;

struct ResizeCase {
  const char* name;
  const char* mkfs;     // mkreiserfs options
  const char* files;    // fixture options
  uint64_t lead;        // bytes before the volume in the source image
  uint64_t imageBytes;  // the source image is extended to this (0: kept)
  bool sameImage;       // destination is the source image
  const char* options;  // copy options
  uint64_t resultAt;    // the volume's offset in the destination
};

const ResizeCase kCases[] = {
    {"shrink into a new image", "", "--data-at 12000", 0, 0, false, "--size 40000000", 0},
    {"grow into a new image", "", "--data-at 12000", 0, 0, false, "--size 104857600", 0},
    // 6000 data blocks: more than one batch, so the write queue's slots
    // are reused while earlier writes may still run.
    {"copy into a new image, several batches", "", "--blocks 60 --data-at 8300", 0, 0, false,
     "--size 104857600", 0},
    {"shrink in place, moving blocks", "", "--data-at 12000", 0, 0, true, "--size 40000000", 0},
    {"shrink in place, blocks below the end", "", "", 0, 0, true, "--size 40000000", 0},
    {"grow in place", "", "--data-at 12000", 0, 104857600, true, "--size 104857600", 0},
    {"move right by 1 MiB", "", "--data-at 12000", 0, 70 << 20, true, "--dst-offset 1048576",
     1048576},
    // The start moves on to the source's block grid: one block right.
    {"move right by three sectors", "", "--data-at 12000", 0, 70 << 20, true, "--dst-offset 1536",
     4096},
    // Starting three sectors before the source, the start moves on to the
    // source's own: only the volume's end moves.
    {"start three sectors before the source", "", "--data-at 12000", 4096, 0, true,
     "--offset 4096 --dst-offset 2560", 4096},
    // A volume at sector 0 keeps its start: every block moves.
    {"move left by three sectors onto sector 0", "", "--data-at 12000", 1536, 0, true,
     "--offset 1536 --dst-offset 0", 0},
    {"move left", "", "--data-at 12000", 8 << 20, 0, true,
     "--offset 8388608 --dst-offset 4096 --size 50331648", 4096},
    // 1024-byte blocks: eight bitmap groups, packing skips their blocks.
    {"shrink in place, 1024-byte blocks", "-b 1024", "--files 30 --data-at 60000", 0, 0, true,
     "--size 40000000", 0},
    {"grow into a new image, 1024-byte blocks", "-b 1024", "--files 30 --data-at 60000", 0, 0,
     false, "--size 80000000", 0},
};

class ReiserFSResizeCase : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ReiserFSResizeCase, ResultPassesReiserfsckWithContentsKept) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  {
    const ResizeCase& c = GetParam();
    SCOPED_TRACE(c.name);
    fstest::ScratchDir dir;
    const std::string vol = MakeVolume(dir, "vol.img", 64 << 20, c.mkfs);
    ASSERT_EQ(Fixture("files", vol, std::string("--files 100 --blocks 4 ") + c.files).exitCode, 0);
    const std::string contents = Contents(vol);
    const std::string src = fstest::PlaceVolume(vol, c.lead, c.imageBytes, dir.File("src.img"));
    const std::string dst = c.sameImage ? src : dir.File("dst.img");
    fstest::RunResult r = fstest::FsProc("copy " + src + " " + dst + " " + c.options);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string result = fstest::VolumeAt(dst, c.resultAt, dir.File("result.img"));
    std::string fsck;
    EXPECT_TRUE(FsckClean(result, &fsck)) << fsck;
    EXPECT_EQ(Contents(result), contents);
    EXPECT_EQ(fstest::FsProc("check " + result + " --full").keys["verdict"], "clean");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReiserFSResizeCase, ::testing::ValuesIn(kCases),
                         TestSupport::CaseName());

// Growing in place only rewrites the superblock and the bitmap blocks: the
// tree, the data and the journal stay where they were, byte for byte.
TEST(ReiserFSResize, GrowingInPlaceMovesNothing) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  ASSERT_EQ(Fixture("files", img, "--files 50 --data-at 12000").exitCode, 0);
  const std::string journalAndTree = fstest::Sha256(img, 18 * 4096, (16384 - 18) * 4096);
  fstest::Run("truncate -s 200M '" + img + "'");
  ASSERT_EQ(fstest::FsProc("copy " + img + " " + img + " --size 209715200").exitCode, 0);
  EXPECT_EQ(fstest::Sha256(img, 18 * 4096, (16384 - 18) * 4096), journalAndTree);
  EXPECT_TRUE(FsckClean(img));
  EXPECT_EQ(DebugNumber(Debug(img), "Count of blocks on the device"), 51200u);
}

// Shrinking in place moves only what the new end cuts off (and what lands
// on a bitmap block's place): the blocks below the new end stay, byte for
// byte, and the cut-off ones fill the free blocks.
TEST(ReiserFSResize, ShrinkingInPlaceKeepsBlocksBelowTheNewEnd) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  // Data blocks 9000 to 9799; the new volume has 9760 blocks.
  ASSERT_EQ(Fixture("files", img, "--files 100 --blocks 8 --data-at 9000").exitCode, 0);
  const std::string contents = Contents(img);
  const std::string kept = fstest::Sha256(img, 9000 * 4096, 760 * 4096);
  ASSERT_EQ(fstest::FsProc("copy " + img + " " + img + " --size 40000000").exitCode, 0);
  EXPECT_EQ(fstest::Sha256(img, 9000 * 4096, 760 * 4096), kept);
  EXPECT_TRUE(FsckClean(img));
  EXPECT_EQ(Contents(img), contents);
  EXPECT_EQ(DebugNumber(Debug(img), "Count of blocks on the device"), 9760u);
}

// A move by part of a block shifts the new start onto the source's block
// grid, so the data blocks keep their disk position: they are neither moved
// nor rewritten.
TEST(ReiserFSResize, MovingByPartOfABlockKeepsDataInPlace) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  // 400 data blocks from block 12000 on.
  ASSERT_EQ(Fixture("files", img, "--files 100 --blocks 4 --data-at 12000").exitCode, 0);
  const std::string contents = Contents(img);
  const std::string data = fstest::Sha256(img, 12000 * 4096, 400 * 4096);
  fstest::Run("truncate -s 70M '" + img + "'");
  ASSERT_EQ(fstest::FsProc("copy " + img + " " + img + " --dst-offset 2560").exitCode, 0);
  EXPECT_EQ(fstest::Sha256(img, 12000 * 4096, 400 * 4096), data);
  const std::string result = dir.File("result.img");
  fstest::Run("dd if='" + img + "' of='" + result + "' bs=4096 skip=1 status=none");
  std::string fsck;
  EXPECT_TRUE(FsckClean(result, &fsck)) << fsck;
  EXPECT_EQ(Contents(result), contents);
}

// Too small for the used blocks: refused before anything is written, with
// the size the volume needs, which is enough for the same shrink.
TEST(ReiserFSResize, TooSmallIsRefusedWithoutWriting) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  ASSERT_EQ(Fixture("files", img, "--files 100 --blocks 20 --data-at 12000").exitCode, 0);
  const std::string before = fstest::Sha256(img, 0, 64 << 20);
  fstest::RunResult r = fstest::FsProc("copy " + img + " " + img + " --size 35651584");
  EXPECT_EQ(r.exitCode, 1);
  const std::string prefix = "Resizing is unavailable. The volume needs at least ";
  const std::string message = r.keys["message"];
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_NE(message.find("the destination has 35651584 bytes."), std::string::npos) << message;
  EXPECT_EQ(fstest::Sha256(img, 0, 64 << 20), before);
  const uint64_t needed = std::strtoull(message.c_str() + prefix.size(), nullptr, 10);
  ASSERT_GT(needed, 35651584u);
  const std::string contents = Contents(img);
  ASSERT_EQ(fstest::FsProc("copy " + img + " " + img + " --size " + std::to_string(needed))
                .keys["result"],
            "0x0");
  EXPECT_TRUE(FsckClean(img));
  EXPECT_EQ(Contents(img), contents);
}

// A write that fails once the resize has begun writing leaves a volume
// that is neither the old nor the new one: the message says so. Sector 128
// is the superblock, written after the moved blocks; sector 0 is the start
// area, written with it.
TEST(ReiserFSResize, FailureAfterTheFirstWriteSaysTheDestinationIsInconsistent) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  for (const char* sector : {"0", "128"}) {
    SCOPED_TRACE(sector);
    fstest::ScratchDir dir;
    const std::string img = MakeVolume(dir, "v.img", 64 << 20);
    ASSERT_EQ(Fixture("files", img, "--data-at 12000").exitCode, 0);
    fstest::RunResult r =
        fstest::FsProc("copy " + img + " " + img + " --size 40000000 --fail-write-at " + sector);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["result"], "0x70004") << r.out;
    EXPECT_EQ(r.keys["message"],
              "The resize stopped after writing had begun: the destination volume is "
              "inconsistent.")
        << r.out;
  }
}

// Whether reiserfsck's output says its journal replay had nothing to do: an
// empty journal (a copy elsewhere writes one), or one whose transactions are
// all flushed (a relocation in place keeps the source's).
bool NothingToReplay(const std::string& fsck) {
  return fsck.find("No transactions found") != std::string::npos ||
         fsck.find(": 0 transactions replayed") != std::string::npos;
}

// Pending transactions reach the resized volume: its files are those
// reiserfsck's replay gives, and its journal has nothing left to replay.
TEST(ReiserFSResize, PendingJournalIsCarriedOver) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  ASSERT_EQ(Fixture("files", img, "--files 20 --data-at 12000").exitCode, 0);
  ASSERT_EQ(Fixture("journal", img, "--variant header").exitCode, 0);
  const std::string replayed = dir.File("replayed.img");
  fstest::Run("cp --sparse=always '" + img + "' '" + replayed + "'");
  ASSERT_TRUE(FsckClean(replayed));
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "into a new image");
    const std::string src = dir.File("src.img");
    fstest::Run("cp --sparse=always '" + img + "' '" + src + "'");
    const std::string dst = inPlace ? src : dir.File("dst.img");
    ASSERT_EQ(fstest::FsProc("copy " + src + " " + dst + " --size 40000000").exitCode, 0);
    std::string fsck;
    EXPECT_TRUE(FsckClean(dst, &fsck)) << fsck;
    EXPECT_EQ(fsck.find("journal headers"), std::string::npos);
    EXPECT_TRUE(NothingToReplay(fsck)) << fsck;
    EXPECT_EQ(Contents(dst), Contents(replayed));
  }
}

// A relocation where the volume lies keeps its journal: the pending
// transactions go home before the first move, and the journal's blocks are
// left as they are, not one of them written (the resize writes what
// changes, not the whole journal).
TEST(ReiserFSResize, InPlaceRelocationLeavesTheJournalBlocksUnwritten) {
  if (!HaveTools()) GTEST_SKIP() << "reiserfsprogs is not installed";
  fstest::ScratchDir dir;
  const std::string img = MakeVolume(dir, "v.img", 64 << 20);
  ASSERT_EQ(Fixture("files", img, "--files 20 --data-at 12000").exitCode, 0);
  ASSERT_EQ(Fixture("journal", img, "--variant header").exitCode, 0);
  std::smatch journal;
  const std::string debug = Debug(img);
  ASSERT_TRUE(
      std::regex_search(debug, journal, std::regex("Size ([0-9]+) blocks .*first block ([0-9]+)")));
  const uint64_t first = std::stoull(journal[2]), header = first + std::stoull(journal[1]) - 1;
  const std::string replayed = dir.File("replayed.img");
  fstest::Run("cp --sparse=always '" + img + "' '" + replayed + "'");
  ASSERT_TRUE(FsckClean(replayed));
  const auto written = fstest::ResizeInPlaceRecorded(img, 40000000);
  std::string fsck;
  EXPECT_TRUE(FsckClean(img, &fsck)) << fsck;
  EXPECT_TRUE(NothingToReplay(fsck)) << fsck;
  EXPECT_EQ(Contents(img), Contents(replayed));
  uint64_t journalWrites = 0;
  for (uint64_t b : fstest::BlocksTouched(written, 4096))
    if (b >= first && b < header) ++journalWrites;
  EXPECT_EQ(journalWrites, 0u);
}

}  // namespace
}  // namespace resizer
