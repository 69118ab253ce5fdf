// Both boot regions of an exFAT volume end in a sector that repeats the
// checksum of the region's first eleven sectors. A byte changed anywhere in
// a region (with `dd` at a named offset of a mkfs.exfat image) is named by
// fsck.exfat for the main region; the backup region fsck.exfat leaves
// unread, yet a copy would carry it to the destination as well, so the
// whole check refuses both, and neither a copy nor a label, the dirty flag
// or the fix-up writes anything.
#include <gtest/gtest.h>

#include "../framework/damaged_volume.h"
#include "exfat_support.h"
#include "support/source_paths.h"

namespace {

using exfattest::FsckClean;
using exfattest::MakeImage;
using exfattest::WriteBytes;

TEST(ExFatBootRegions, ChecksumMismatchesAreRefusedByCheckBitmapAndCopy) {
  if (!fstest::HaveTool("mkfs.exfat") || !fstest::HaveTool("fsck.exfat"))
    GTEST_FAIL() << "exfatprogs is not installed (scripts/test installs it)";
  fstest::ScratchDir dir;
  constexpr uint64_t kBytes = 32 << 20;
  const std::string pristine = MakeImage(dir, "pristine.img", kBytes);
  ASSERT_FALSE(pristine.empty());
  ASSERT_TRUE(FsckClean(pristine));
  EXPECT_EQ(fstest::FsProc("check " + pristine).keys["verdict"], "clean");

  const struct {
    const char* what;
    uint64_t offset;
    uint8_t value;
    bool fsckRejects;
  } kCases[] = {
      {"main region, extended boot sector 3", 1995, 0x80, true},
      {"main region, boot code", 300, 0x5A, true},
      {"main region, last word of the checksum sector", 11 * 512 + 508, 0x01, true},
      {"backup region, extended boot sector 3", 12 * 512 + 1995, 0x80, false},
      {"backup region, first word of the checksum sector", 23 * 512, 0x01, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    if (fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode != 0) {
      ADD_FAILURE() << "no copy of the volume";
      continue;
    }
    WriteBytes(image, c.offset, {c.value});
    EXPECT_EQ(!FsckClean(image), c.fsckRejects);
    fstest::ExpectCheckAndCopyRefuse(image, dir, kBytes, "Invalid format.");
    fstest::ExpectEveryWriteToItRefuses(image, "Invalid format.");
    // The bitmap after a quick read is handed out only once the whole
    // check has passed.
    EXPECT_EQ(fstest::FsProc("bitmap " + image + " --mode 1").keys["result"], "0x70005");
  }
}

// Fields of the main boot sector that fsck.exfat names, the region's
// checksum made to match so that the field itself is judged: a sector size
// other than the disk's, a volume length beyond the device, and a cluster
// count or first FAT sector the layout cannot hold. A boot sector that
// still names exFAT is refused, never copied as raw sectors.
TEST(ExFatBootRegions, DamagedFieldsWithTheirChecksumAreRefused) {
  if (!fstest::HaveTool("mkfs.exfat") || !fstest::HaveTool("fsck.exfat"))
    GTEST_FAIL() << "exfatprogs is not installed (scripts/test installs it)";
  fstest::ScratchDir dir;
  constexpr uint64_t kBytes = 32 << 20;
  const std::string pristine = MakeImage(dir, "pristine.img", kBytes);
  ASSERT_FALSE(pristine.empty());
  const std::string script =
      "python3 " + TestSupport::SourcePath("tests/fs/exfat/exfat_entry_sets.py") + " ";
  const struct {
    const char* what;
    uint64_t offset;
    const char* hex;
    const char* message;
  } kCases[] = {
      {"BytesPerSectorShift 255", 108, "ff", "Invalid format."},
      {"VolumeLength beyond the device", 72, "4aff94dc66853821", "Invalid partition size."},
      {"ClusterCount 0xfffffffe", 92, "feffffff", "Invalid format."},
      {"FatOffset 0x80000000", 80, "00000080", "Invalid format."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    ASSERT_EQ(fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "' && " + script +
                          "'" + image + "' boot " + std::to_string(c.offset) + " " + c.hex)
                  .exitCode,
              0);
    EXPECT_FALSE(FsckClean(image));
    fstest::ExpectCheckAndCopyRefuse(image, dir, kBytes, c.message);
    fstest::ExpectEveryWriteToItRefuses(image, c.message);
  }
}

}  // namespace
