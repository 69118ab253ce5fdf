// The special files' clump sizes in the volume headers of a volume made by
// Debian's mkfs.hfsplus (journaled, 16 MiB, 4 KiB blocks), judged by
// fsck.hfsplus -fn. fsck.hfsplus derives the extents overflow, catalog,
// allocation and attributes files' clump sizes from the header, the
// alternate header and the alternate's first extent, and names a header
// whose field differs; that is refused by the check and by every copy,
// while the values it keeps (zero, a quarter of the volume, the startup
// file's anything) are taken and copied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../framework/damaged_volume.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kVolumeBytes = 16 << 20;
constexpr uint64_t kAlternate = kVolumeBytes - 1024;
constexpr uint32_t kBlock = 4096, kTotalBlocks = 4096;

bool HaveHfsprogs() {
  return fstest::Run("command -v fsck.hfsplus mkfs.hfsplus").exitCode == 0;
}

struct Fsck {
  bool clean = false;
  std::string said;
};
Fsck RunFsck(const std::string& image) {
  const fstest::RunResult r = fstest::Run("fsck.hfsplus -fn '" + image + "' 2>&1");
  return {r.exitCode == 0 && r.out.find("appears to be OK") != std::string::npos, r.out};
}

void MakeVolume(const std::string& path) {
  ASSERT_EQ(fstest::Run("rm -f '" + path + "' && truncate -s " + std::to_string(kVolumeBytes) +
                        " '" + path + "' && mkfs.hfsplus -J '" + path + "' >/dev/null")
                .exitCode,
            0);
  // The rows below are written for this geometry.
  ASSERT_EQ(hfstest::Be32At(path, kHeaderOffset + kHdrBlockSize), kBlock);
  ASSERT_EQ(hfstest::Be32At(path, kHeaderOffset + kHdrTotalBlocks), kTotalBlocks);
  ASSERT_NE(hfstest::Be32At(path, kHeaderOffset + kHdrAttributesFork + kForkTotalBlocks), 0u);
}

enum Headers { kPrimary = 1, kBoth = 3 };

void PatchHeaders(const std::string& image, Headers headers, uint32_t at, uint32_t value) {
  hfstest::PatchBe32(image, kHeaderOffset + at, value);
  if (headers == kBoth) hfstest::PatchBe32(image, kAlternate + at, value);
}

uint32_t ClumpAt(uint32_t fork) {
  return fork + kForkClumpSize;
}

struct ClumpRow {
  const char* what;
  uint32_t fork;
  uint32_t value;
  Headers headers;
  const char* fsckSays;  // nullptr: fsck.hfsplus calls the volume clean
};

const ClumpRow kClumpRows[] = {
    {"attributes: a block and a half", kHdrAttributesFork, kBlock * 3 / 2, kPrimary,
     "Volume header needs minor repair"},
    {"attributes: zero", kHdrAttributesFork, 0, kPrimary, "Volume header needs minor repair"},
    {"attributes: a block past a quarter of the volume", kHdrAttributesFork,
     (kTotalBlocks / 4 + 1) * kBlock, kBoth, "Volume header needs minor repair"},
    {"extents: a block and a half, both headers", kHdrExtentsFork, kBlock * 3 / 2, kBoth,
     "Volume header needs minor repair"},
    {"allocation: two blocks and 512 bytes, both headers", kHdrAllocationFork, 2 * kBlock + 512,
     kBoth, "Volume header needs minor repair"},
    {"catalog: a block past a quarter of the volume, both headers", kHdrCatalogFork,
     (kTotalBlocks / 4 + 1) * kBlock, kBoth, "Invalid file clump size"},
    // What fsck.hfsplus keeps.
    {"attributes: two blocks, unlike the alternate's", kHdrAttributesFork, 2 * kBlock, kPrimary,
     nullptr},
    {"catalog: zero, both headers", kHdrCatalogFork, 0, kBoth, nullptr},
    {"extents: a quarter of the volume, both headers", kHdrExtentsFork, kTotalBlocks / 4 * kBlock,
     kBoth, nullptr},
    {"startup: 0x555, both headers", kHdrStartupFork, 0x555, kBoth, nullptr},
};

TEST(HFSPlusHeaderForks, ClumpSizesAreHeldAsFsckDerivesThem) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string pristine = dir.File("pristine.img");
  MakeVolume(pristine);
  if (testing::Test::HasFatalFailure()) return;
  for (const ClumpRow& row : kClumpRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("volume.img"), copy = dir.File("copy.img");
    ASSERT_EQ(fstest::Run("cp '" + pristine + "' '" + image + "' && rm -f '" + copy + "'").exitCode,
              0);
    PatchHeaders(image, row.headers, ClumpAt(row.fork), row.value);
    const Fsck fsck = RunFsck(image);
    if (row.fsckSays != nullptr) {
      EXPECT_FALSE(fsck.clean);
      EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
      EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["result"], "0x70005");
      fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Invalid format.");
      continue;
    }
    EXPECT_TRUE(fsck.clean) << fsck.said;
    EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
    const fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy);
    ASSERT_EQ(c.exitCode, 0) << c.out;
    const Fsck copied = RunFsck(copy);
    EXPECT_TRUE(copied.clean) << copied.said;
  }
}

}  // namespace
