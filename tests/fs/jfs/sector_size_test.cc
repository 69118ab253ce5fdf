// Disks of 512-, 1024-, 2048- and 4096-byte logical sectors: a volume
// jfs_mkfs made on a loop device of those sectors (which writes 512 as the
// superblock's sector size on every device) is read and checked, copied
// into a smaller image and onto a loop device of the same sectors, and
// shrunk in place; a volume formatted on such sectors passes jfs_fsck and
// our own check. Every result is judged by jfs_fsck and every file's
// content read back through the fixture writer's reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/jfs/jfs_layout.h"
#include "jfs_test_support.h"

namespace resizer {
namespace {

using namespace jfstest;
using namespace jfs;

constexpr uint64_t kSectorMiB = 1 << 20;

uint64_t ReadLe64(const std::string& path, uint64_t at) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  uint8_t b[8] = {};
  f.read(reinterpret_cast<char*>(b), sizeof b);
  return Common::LoadLe64(b);
}

class JFSSectorSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(JFSSectorSizes, ReadFormatCopyAndResizePassFsck) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  const uint32_t sector = GetParam();
  const std::string sectors = " --sector-size " + std::to_string(sector);
  fstest::ScratchDir dir;

  // jfs_mkfs on a device of these sectors, then files added to the image.
  const std::string source = NewImage(dir.File("source.img"), 48 * kSectorMiB);
  {
    LoopDevice loop(source, sector);
    if (loop.device.empty())
      GTEST_SKIP() << "losetup refused a loop device of " << sector << "-byte sectors";
    ASSERT_EQ(fstest::Run("jfs_mkfs -q " + loop.device).exitCode, 0);
  }
  ASSERT_EQ(
      fstest::Run(
          "python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") + "' '" + source +
          "' --files 4 --sparse --fill --fragmented --second-extent --subdir --free-iags 20")
          .exitCode,
      0);
  const std::string files = Dump(source);
  ASSERT_NE(files.find("dir/n11 size=3000"), std::string::npos) << files;
  fstest::RunResult r = fstest::FsProc("check '" + source + "' --full" + sectors);
  ASSERT_EQ(r.keys["verdict"], "clean") << r.out;

  {
    SCOPED_TRACE("copy into a smaller image");
    const std::string copy = NewImage(dir.File("copy.img"), 20 * kSectorMiB);
    r = fstest::FsProc("copy '" + source + "' '" + copy + "'" + sectors);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(copy), "clean");
    EXPECT_EQ(Dump(copy), files);
    EXPECT_EQ(fstest::FsProc("check '" + copy + "' --full" + sectors).keys["verdict"], "clean");
  }
  {
    // The device's own sectors: a larger prefix moves the files.
    SCOPED_TRACE("copy onto a device");
    const std::string backing = NewImage(dir.File("device.img"), 100 * kSectorMiB);
    {
      LoopDevice loop(backing, sector);
      ASSERT_FALSE(loop.device.empty());
      r = fstest::FsProc("copy '" + source + "' " + loop.device + sectors);
      ASSERT_EQ(r.keys["result"], "0x0") << r.out;
      EXPECT_EQ(FsckVerdict(loop.device), "clean");
      EXPECT_EQ(fstest::FsProc("check " + loop.device + " --full").keys["verdict"], "clean");
    }
    EXPECT_EQ(Dump(backing), files);
  }
  {
    SCOPED_TRACE("shrink in place");
    r = fstest::FsProc("copy '" + source + "' '" + source + "' --size " +
                       std::to_string(24 * kSectorMiB) + sectors);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    fstest::Run("truncate -s " + std::to_string(24 * kSectorMiB) + " '" + source + "'");
    EXPECT_EQ(FsckVerdict(source), "clean");
    EXPECT_EQ(Dump(source), files);
    EXPECT_EQ(fstest::FsProc("check '" + source + "' --full" + sectors).keys["verdict"], "clean");
  }
  {
    // A volume in use: copied as its log leaves it, and its log replayed
    // home by the fix-up.
    SCOPED_TRACE("log");
    const std::string inUse = NewImage(dir.File("in-use.img"), 32 * kSectorMiB);
    {
      LoopDevice loop(inUse, sector);
      ASSERT_FALSE(loop.device.empty());
      ASSERT_EQ(fstest::Run("jfs_mkfs -q " + loop.device).exitCode, 0);
    }
    ASSERT_EQ(fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                          "' '" + inUse + "' --files 3 --log committed")
                  .exitCode,
              0);
    const std::string copy = NewImage(dir.File("copy.img"), 40 * kSectorMiB);
    r = fstest::FsProc("copy '" + inUse + "' '" + copy + "'" + sectors);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(copy), "clean");
    const std::string copied = Dump(copy);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 4) << copied;
    const std::string noFilter = dir.File("no-filter");
    fstest::Run(": > '" + noFilter + "'");
    r = fstest::FsProc("fixup '" + inUse + "' --keep '" + noFilter + "'" + sectors);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(inUse), "clean");
    EXPECT_EQ(Dump(inUse), copied);
  }
  {
    SCOPED_TRACE("format");
    const std::string fresh = NewImage(dir.File("fresh.img"), 64 * kSectorMiB);
    r = fstest::FsProc("format '" + fresh + "' --type jfs --label Sectors" + sectors);
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(fresh), "clean");
    r = fstest::FsProc("check '" + fresh + "' --full" + sectors);
    EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
    EXPECT_EQ(fstest::FsProc("label '" + fresh + "'" + sectors).keys["label"], "Sectors");
  }
}

INSTANTIATE_TEST_SUITE_P(Sectors, JFSSectorSizes, ::testing::Values(512u, 1024u, 2048u, 4096u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param);
                         });

// A copy takes the source's sectors per block: onto a disk of other
// sectors it is refused by name before anything is written. (jfs_mkfs
// counts in 512-byte units, so its volume reads on sectors of every size.)
TEST(JFSSectorSizes, CopyOntoOtherSectorsIsRefusedBeforeAnyWrite) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string source = MakeVolume(dir, "source.img", 32 * kSectorMiB);
  const std::string destination = NewImage(dir.File("destination.img"), 64 * kSectorMiB);
  const std::string before = fstest::Sha256(destination, 0, 64 * kSectorMiB);
  const struct { uint32_t from, to; } cases[] = {{512, 4096}, {4096, 512}, {2048, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    fstest::RunResult r =
        fstest::FsProc("copy '" + source + "' '" + destination + "' --sector-size " +
                       std::to_string(c.from) + " --dst-sector-size " + std::to_string(c.to));
    EXPECT_EQ(r.keys["result"], "0x7002D") << r.out;
    EXPECT_EQ(fstest::Sha256(destination, 0, 64 * kSectorMiB), before);
  }
}

// The superblock's sector size is the unit of its size: 512 (what jfs_mkfs
// writes) is read on every disk, the disk's own sector size too (the
// kernel mounts such a volume); any other unit is refused.
TEST(JFSSectorSizes, SuperblockUnitOtherThan512OrTheDisksIsRefused) {
  fstest::ScratchDir dir;
  const std::string pristine = NewImage(dir.File("pristine.img"), 64 * kSectorMiB);
  ASSERT_EQ(fstest::FsProc("format '" + pristine + "' --type jfs").keys["result"], "0x0");
  const std::string image = dir.File("image.img");
  const struct {
    uint32_t unit, sector;
    const char* message;
  } cases[] = {
      {4096, 4096, ""},
      {4096, 512, "Invalid format."},
      {2048, 4096, "Invalid format."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.unit) + " on " + std::to_string(c.sector));
    fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'");
    for (uint64_t at : {kSuperblockPos, kSecondarySuperblockPos}) {
      std::vector<uint8_t> size(8), unit(4);
      Common::StoreLe64(size.data(), ReadLe64(image, at + kSbSize) * 512 / c.unit);
      Common::StoreLe32(unit.data(), c.unit);
      fstest::Patch(image, at + kSbSize, size);
      fstest::Patch(image, at + kSbSectorSize, unit);
    }
    fstest::RunResult r =
        fstest::FsProc("check '" + image + "' --full --sector-size " + std::to_string(c.sector));
    EXPECT_EQ(r.keys["message"], c.message) << r.out;
    if (*c.message == 0) {
      EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
    }
  }
}

}  // namespace
}  // namespace resizer
