// The Reiser4 processor against volumes made by mkfs.reiser4: detection, the
// used-block bitmap against debugfs.reiser4's block map, copies judged by
// fsck.reiser4, labels, damaged metadata, and journals with unflushed
// transactions (added by testing/reiser4/reiser4_journal_fixture.py)
// counted before and replayed after a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../framework/damaged_volume.h"
#include "../framework/fs_test_support.h"
#include "../framework/read_volume.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace {

using fstest::FsProc;
using fstest::PartcloneFreeBlocks;
using fstest::Patch;

constexpr uint64_t kBlock = 4096;

std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

std::string ReadBytes(const std::string& path, uint64_t offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// The used blocks of debugfs.reiser4's block map ("[ 0(25) 32736(2) ]").
std::vector<uint8_t> DebugfsBitmap(const std::string& image, uint64_t blocks) {
  const std::string out = fstest::Run("debugfs.reiser4 -y -f -a '" + image + "'").out;
  std::vector<uint8_t> bits((blocks + 7) / 8, 0);
  const size_t map = out.find("Block map:");
  const std::string runs = map == std::string::npos ? "" : out.substr(map);
  std::istringstream tokens(runs.substr(0, runs.find(']')));
  std::string token;
  while (tokens >> token) {
    unsigned long long start = 0, length = 0;
    if (std::sscanf(token.c_str(), "%llu(%llu)", &start, &length) != 2) continue;
    for (uint64_t b = start; b < start + length && b < blocks; ++b)
      bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  }
  return bits;
}

bool FsckClean(const std::string& image) {
  return fstest::Run("fsck.reiser4 --check -y -f '" + image + "'").exitCode == 0;
}

class Reiser4Volumes : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    // 51200 blocks: two bitmap blocks, the second describing a partial region.
    fstest::Run("truncate -s 200M '" + Image() + "' && mkfs.reiser4 -y -f -L vol '" + Image() +
                "'");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Image() { return dir_->File("r4"); }
  static std::string Scratch(const std::string& name) {
    const std::string path = dir_->File(name);
    fstest::Run("rm -f '" + path + "'; cp --sparse=always '" + Image() + "' '" + path + "'");
    return path;
  }
  // A copy of the volume with the journal scenario's transactions added.
  static std::string Journaled(const std::string& scenario) {
    const std::string path = Scratch("journal-" + scenario);
    fstest::Run("python3 '" +
                TestSupport::SourcePath("testing/reiser4/reiser4_journal_fixture.py") + "' '" +
                path + "' " + scenario);
    return path;
  }

 protected:
  void SetUp() override {
    if (!fstest::HaveTool("mkfs.reiser4") || !fstest::HaveTool("debugfs.reiser4"))
      GTEST_SKIP() << "reiser4progs is not installed";
  }
  static fstest::ScratchDir* dir_;
};
fstest::ScratchDir* Reiser4Volumes::dir_ = nullptr;

TEST_F(Reiser4Volumes, DetectsAndMapsTheMkfsVolume) {
  fstest::RunResult r = FsProc("detect " + Image());
  EXPECT_EQ(r.keys["type"], "reiser4");
  EXPECT_EQ(r.keys["block_size"], "4096");
  EXPECT_EQ(r.keys["blocks"], "51200");
  EXPECT_EQ(FsProc("label " + Image()).keys["label"], "vol");
  EXPECT_EQ(FsProc("check " + Image()).keys["verdict"], "clean");
  const std::string out = dir_->File("bitmap");
  r = FsProc("bitmap " + Image() + " --out " + out);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(ReadFile(out) == DebugfsBitmap(Image(), 51200));
  if (fstest::HaveTool("partclone.reiser4")) {
    const long long used = std::stoll(r.keys["used_blocks"]);
    EXPECT_EQ(PartcloneFreeBlocks("partclone.reiser4", Image()), 51200 - used);
  }
}

TEST_F(Reiser4Volumes, CopyPassesFsckAndEqualsTheSource) {
  const std::string copy = dir_->File("copy");
  fstest::RunResult r = FsProc("copy " + Image() + " " + copy);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fstest::Run("cmp '" + Image() + "' '" + copy + "'").exitCode, 0);
  EXPECT_TRUE(FsckClean(copy));
}

// The label goes into the master superblock and both of this volume's
// backups (after the format area and after the second bitmap block), and
// fsck.reiser4 finds no difference; one longer than 16 bytes is refused.
TEST_F(Reiser4Volumes, LabelIsWrittenToTheMasterAndItsBackups) {
  const std::string image = Scratch("label");
  EXPECT_EQ(FsProc("label " + image + " 'abcdefghijklmno\xC3\xA9'").exitCode, 2);
  fstest::RunResult r = FsProc("label " + image + " 'abcdefghijklmno'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.keys["label"], "abcdefghijklmno");  // the label as stored
  const std::string stored("abcdefghijklmno\0", 16);
  EXPECT_EQ(ReadBytes(image, 16 * kBlock + 36, 16), stored);
  EXPECT_EQ(ReadBytes(image, 22 * kBlock + 37, 16), stored);
  EXPECT_EQ(ReadBytes(image, 32737 * kBlock + 37, 16), stored);
  EXPECT_EQ(FsProc("label " + image).keys["label"], "abcdefghijklmno");
  EXPECT_TRUE(FsckClean(image));
}

// Transactions committed but not flushed: before a replay their journal
// blocks are used and the home block they rewrite (the root leaf, 24) is
// free; a copy replayed by the fix-up holds the newest valid copy of the
// leaf, a clean journal and the bitmap of the volume without a journal.
TEST_F(Reiser4Volumes, UnflushedTransactionsAreCountedAndReplayedAfterACopy) {
  const struct {
    const char* scenario;
    std::vector<uint64_t> journalBlocks;
    const char* leafMarker;
  } kCases[] = {
      {"one", {1000, 1001, 1002, 1003}, "FIRST-COPY"},
      {"two", {1000, 1001, 1002, 1100, 1101, 1102, 1103, 1104}, "NEWER-COPY"},
      // The newest transaction's second record is missing: it is dropped,
      // its header alone is kept so that the chain to the older one holds.
      {"broken-newest", {1000, 1001, 1002, 1100}, "OLDER-COPY"},
  };
  std::vector<uint8_t> plain = DebugfsBitmap(Image(), 51200);
  for (const auto& c : kCases) {
    const std::string image = Journaled(c.scenario);
    const std::string out = dir_->File("journal-bitmap");
    fstest::RunResult r = FsProc("bitmap " + image + " --out " + out);
    ASSERT_EQ(r.exitCode, 0) << c.scenario << r.out;
    std::vector<uint8_t> expected = plain;
    expected[24 / 8] &= static_cast<uint8_t>(~(1u << (24 % 8)));
    for (uint64_t b : c.journalBlocks) expected[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    EXPECT_TRUE(ReadFile(out) == expected) << c.scenario;

    const std::string copy = dir_->File(std::string("replayed-") + c.scenario);
    ASSERT_EQ(FsProc("copy " + image + " " + copy).exitCode, 0) << c.scenario;
    r = FsProc("fixup " + copy + " --keep /dev/null");
    ASSERT_EQ(r.exitCode, 0) << c.scenario << r.out;
    EXPECT_EQ(ReadBytes(copy, 24 * kBlock + 2048, 10), c.leafMarker) << c.scenario;
    EXPECT_EQ(ReadBytes(copy, 19 * kBlock, 8), ReadBytes(copy, 20 * kBlock, 8)) << c.scenario;
    r = FsProc("bitmap " + copy + " --out " + out);
    EXPECT_TRUE(ReadFile(out) == plain) << c.scenario;
    EXPECT_TRUE(FsckClean(copy)) << c.scenario;
  }
}

// The fix-up a restore runs, from the description the whole check saved of
// the volume (as a backup keeps it, fstest::ReadVolume). The fix-up trusts a
// description the check saved; a volume it detects itself must pass the
// check first.
Common::Error RestoreFixup(const std::string& image, resizer::PartitionInformation saved) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return error;
  saved.disk = disk.get();
  resizer::TargetParameters target;
  target.destinationType = resizer::kFsReiser4;
  target.keepBootGeometry = 1;
  return resizer::RunRequest(resizer::kLoadSource | resizer::kFixSourceAfterRestore, &target,
                             &saved, nullptr, nullptr);
}

// One transaction of 129 home blocks, more than the replay's cache holds,
// on a sparse volume of 130 bitmap regions: the homes (bitmap blocks 1 to
// 128 and the leaf) are cleared by the fixture, and after the fix-up each
// holds its wandered copy again, and fsck.reiser4 finds the volume whole.
// Cleared bitmap blocks are damage to the whole check, so the fix-up runs
// as a restore's does, from the description saved before the fixture.
TEST_F(Reiser4Volumes, ReplayOfATransactionLargerThanTheCacheWritesEveryHome) {
  const std::string image = dir_->File("large");
  fstest::Run("rm -f '" + image + "'; truncate -s 16500M '" + image + "' && mkfs.reiser4 -y -f '" +
              image + "'");
  const fstest::VolumeRead saved = fstest::ReadVolume(image);
  ASSERT_FALSE(saved.error) << fstest::Text(saved.error);
  const fstest::RunResult fixture = fstest::Run(
      "python3 '" + TestSupport::SourcePath("testing/reiser4/reiser4_journal_fixture.py") + "' '" +
      image + "' large");
  ASSERT_EQ(fixture.exitCode, 0) << fixture.out;
  std::vector<uint64_t> homes;
  std::istringstream lines(fixture.out);
  for (uint64_t h; lines >> h;) homes.push_back(h);
  ASSERT_EQ(homes.size(), 129u);

  // The volume the fixture left is refused as it is, and left as it was.
  fstest::RunResult refused = FsProc("fixup " + image + " --keep /dev/null");
  EXPECT_EQ(refused.keys["message"], "Block bitmap is corrupted.") << refused.out;
  EXPECT_EQ(ReadBytes(image, homes[0] * kBlock, kBlock), std::string(kBlock, '\0'));
  const Common::Error fixed = RestoreFixup(image, saved.info);
  ASSERT_FALSE(fixed) << fstest::Text(fixed);
  for (size_t i = 0; i < homes.size(); ++i) {
    EXPECT_TRUE(ReadBytes(image, homes[i] * kBlock, kBlock) ==
                ReadBytes(image, (2000 + i) * kBlock, kBlock))
        << "home block " << homes[i] << " lacks its wandered copy";
  }
  EXPECT_EQ(ReadBytes(image, 24 * kBlock + 2048, 10), "LARGE-COPY");
  EXPECT_EQ(ReadBytes(image, 19 * kBlock, 8), ReadBytes(image, 20 * kBlock, 8));
  EXPECT_TRUE(FsckClean(image));
  EXPECT_EQ(FsProc("check " + image).keys["verdict"], "clean");
  fstest::Run("rm -f '" + image + "'");
}

// Damaged volumes: each change is applied to a fresh copy.
TEST_F(Reiser4Volumes, DamagedMetadataEndsWithAClearError) {
  const struct {
    const char* name;
    uint64_t offset;
    std::vector<uint8_t> bytes;
    const char* command;
    const char* result;
  } kCases[] = {
      {"bitmap block with a bad checksum", 18 * kBlock + 100, {0x55}, "bitmap", "0x70016"},
      {"second bitmap block not marking itself", 32736 * kBlock + 4, {0xFE}, "bitmap", "0x70016"},
      {"format superblock without its magic", 17 * kBlock + 52, {'X'}, "detect", "0x7000A"},
      {"status block without its magic", 21 * kBlock, {'X'}, "detect", "0x7000A"},
      {"block count beyond the volume", 17 * kBlock, Le64(51201), "detect", "0x70006"},
      {"journal header naming a block outside the journal area", 19 * kBlock, Le64(3), "bitmap",
       "0x70001"},
      {"journal header naming a block past the volume", 19 * kBlock, Le64(1u << 30), "bitmap",
       "0x70001"},
  };
  for (const auto& c : kCases) {
    const std::string image = Scratch("damaged");
    Patch(image, c.offset, c.bytes);
    fstest::RunResult r = FsProc(std::string(c.command) + " " + image);
    EXPECT_EQ(r.keys["type"], "reiser4") << c.name;
    EXPECT_EQ(r.keys["result"], c.result) << c.name << "\n" << r.out;
    // The whole check refuses it too, and so does every request that
    // writes to the volume.
    SCOPED_TRACE(c.name);
    fstest::RunResult check = FsProc("check " + image);
    EXPECT_NE(check.keys["result"], "0x0");
    fstest::ExpectEveryWriteToItRefuses(image, check.keys["message"]);
  }
}

}  // namespace
