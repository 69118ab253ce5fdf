// The backup boot sector in the volume's last sector, which ntfsfix holds
// against sector 0 ("the alternate boot sector"): mkntfs volumes of 512-byte
// and 4096-byte sectors with a byte of it changed by dd at a named offset
// (a FAT field NTFS leaves zero: reserved sectors, FAT count, large sector
// count; or the serial number). ntfsfix -n rejects each; the whole check
// refuses it, and a copy to a new file and a copy onto itself at the same
// size both refuse it before writing. The untouched volume is the healthy
// twin, and so is the volume inside a larger image, whose last sector is
// not the volume's (a partition made larger before a grow): its backup must
// be found right after the sectors the volume counts.
#include <gtest/gtest.h>

#include <string>

#include "fs/framework/copy_refusal.h"
#include "fs/framework/fs_test_support.h"

namespace {

TEST(NtfsBackupBootSector, ADifferentBackupIsRefusedByTheCheckAndEveryCopy) {
  if (!fstest::HaveTool("mkntfs") || !fstest::HaveTool("ntfsfix"))
    GTEST_SKIP() << "ntfs-3g is not installed";
  fstest::ScratchDir dir;
  const struct {
    const char* what;
    uint64_t offset;  // in the last sector
    const char* bytes;
  } kCases[] = {
      {"reserved sectors", 0x0E, "\\001\\000"},
      {"FAT count", 0x10, "\\002"},
      {"large sector count", 0x20, "\\000\\100\\000\\000"},
      // Four bytes of the random serial: one alone may already hold the value.
      {"serial number", 0x48, "\\125\\252\\125\\252"},
  };
  for (const uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    const std::string options = "--sector-size " + std::to_string(sector);
    const uint64_t imageBytes = 32ull << 20;
    const std::string base = dir.File("base" + std::to_string(sector));
    const std::string healthy = dir.File("healthy.img");
    if (fstest::Run("PATH=$PATH:/usr/sbin:/sbin; truncate -s " + std::to_string(imageBytes) + " '" +
                    base + "' && mkntfs -q -F -Q -s " + std::to_string(sector) + " '" + base + "'")
                .exitCode != 0 ||
        fstest::Run("cp --sparse=always '" + base + "' '" + healthy + "'").exitCode != 0 ||
        fstest::Run("ntfsfix -n '" + healthy + "'").exitCode != 0) {
      ADD_FAILURE() << "no healthy volume made";
      continue;
    }
    fstest::ExpectEveryCopyPasses(healthy, options);
    EXPECT_EQ(fstest::Run("ntfsfix -n '" + healthy + ".new'").exitCode, 0);
    EXPECT_EQ(fstest::Run("ntfsfix -n '" + healthy + "'").exitCode, 0);
    // The same volume in an image 1 MiB larger: its backup lies after its
    // last cluster, not in the image's last sector.
    fstest::Run("truncate -s " + std::to_string(imageBytes + (1 << 20)) + " '" + healthy + "'");
    EXPECT_EQ(fstest::FsProc("check " + healthy + " " + options).keys["verdict"], "clean");
    // A volume our format made in a partition of a sector more than whole
    // clusters keeps its backup a sector after its last cluster; grown, it
    // is as healthy.
    const std::string own = dir.File("own.img");
    fstest::Run("rm -f '" + own + "'; truncate -s " + std::to_string(imageBytes + 2 * sector) +
                " '" + own + "'");
    ASSERT_EQ(
        fstest::FsProc("format " + own + " --type ntfs --cluster 8192 " + options).keys["result"],
        "0x0");
    EXPECT_EQ(fstest::Run("ntfsfix -n '" + own + "'").exitCode, 0);
    fstest::Run("truncate -s " + std::to_string(imageBytes + (1 << 20)) + " '" + own + "'");
    EXPECT_EQ(fstest::FsProc("check " + own + " " + options).keys["verdict"], "clean");
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.what);
      const std::string image = dir.File("damaged.img");
      fstest::Run("cp --sparse=always '" + base + "' '" + image + "'");
      if (fstest::Run("printf '" + std::string(c.bytes) + "' | dd of='" + image + "' bs=1 seek=" +
                      std::to_string(imageBytes - sector + c.offset) + " conv=notrunc status=none")
              .exitCode != 0) {
        ADD_FAILURE() << "the damage was not made";
        continue;
      }
      const fstest::RunResult ntfsfix = fstest::Run("ntfsfix -n '" + image + "' 2>&1");
      EXPECT_NE(ntfsfix.exitCode, 0);
      EXPECT_NE(ntfsfix.out.find("Checking the alternate boot sector... BAD"), std::string::npos)
          << ntfsfix.out;
      fstest::ExpectEveryCopyRefuses(image, "Invalid format.", options);
    }
  }
}

}  // namespace
