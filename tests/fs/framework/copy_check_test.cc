// Every copy checks its source whole before it writes, whatever the file
// system: a copy to a new file and a copy onto itself at the same size (a
// copy that reads no more than the used blocks, or nothing at all) refuse a
// source the check refuses, and so does a copy of a recognised volume as
// raw sectors. One damage per file system whose processor once let those
// copies through: an XFS version 4 volume whose second AGF counts more free
// blocks than its group holds (mkfs.xfs, xfs_db -x), an exFAT volume whose
// main boot region no longer matches its checksum (mkfs.exfat, a byte
// changed by dd at a named offset), and an HFS Plus volume whose attribute
// fork has a block its allocation file leaves free (built by
// testing/hfsplus: there is no HFS Plus checker in Debian, nor a kernel
// driver here). The native checker rejects each damaged volume and accepts
// its healthy twin, which checks clean and is copied both ways.
#include <gtest/gtest.h>

#include <string>

#include "copy_refusal.h"
#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

TEST(CopyCheck, EveryCopyRefusesASourceTheCheckRefuses) {
  const std::string hfsplus =
      "python3 '" + TestSupport::SourcePath("testing/hfsplus/hfsplus_fixtures.py") + "' ";
  const struct {
    const char* what;
    const char* tool;    // needed to make the volume
    std::string make;    // shell line making the healthy volume IMG
    std::string damage;  // shell line damaging IMG
    const char* native;  // the native checker of IMG ("" for none)
    const char* message;
    const char* copyOptions;
  } kCases[] = {
      {"XFS version 4, free-block count beyond its group", "mkfs.xfs",
       "truncate -s 300M IMG && mkfs.xfs -q -f -m crc=0 IMG",
       "xfs_db -x -c 'agf 1' -c 'write freeblks 999999' IMG", "xfs_repair -n IMG",
       "Node is corrupted.", ""},
      {"exFAT, main boot region against its checksum", "mkfs.exfat",
       "truncate -s 16M IMG && mkfs.exfat IMG",
       "printf '\\125' | dd of=IMG bs=1 seek=300 conv=notrunc status=none", "fsck.exfat -n IMG",
       "Invalid format.", ""},
      {"the same copied as raw sectors", "mkfs.exfat", "truncate -s 16M IMG && mkfs.exfat IMG",
       "printf '\\125' | dd of=IMG bs=1 seek=300 conv=notrunc status=none", "fsck.exfat -n IMG",
       "Invalid format.", "--type raw"},
      {"HFS Plus, an attribute fork's block left free", "python3",
       hfsplus + "IMG --variant clean --attributes held",
       hfsplus + "IMG --variant clean --attributes lost-fork", "", "Block bitmap is corrupted.",
       ""},
  };
  fstest::ScratchDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!fstest::HaveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed";
      continue;
    }
    const auto Line = [](const std::string& line, const std::string& image) {
      return "PATH=$PATH:/usr/sbin:/sbin; " + fstest::OnImage(line, image);
    };
    const std::string healthy = dir.File("healthy.img");
    fstest::Run("rm -f '" + healthy + "'");
    const std::string native = c.native;
    if (fstest::Run(Line(c.make, healthy) + " >/dev/null").exitCode != 0 ||
        (!native.empty() && fstest::Run(Line(native, healthy)).exitCode != 0)) {
      ADD_FAILURE() << "the healthy volume was not made whole";
      continue;
    }
    fstest::ExpectEveryCopyPasses(healthy, "", c.copyOptions);
    if (!native.empty()) {
      EXPECT_EQ(fstest::Run(Line(native, healthy + ".new")).exitCode, 0);
      EXPECT_EQ(fstest::Run(Line(native, healthy)).exitCode, 0);
    }
    const std::string damaged = dir.File("damaged.img");
    fstest::Run("rm -f '" + damaged + "'");
    if (fstest::Run(Line(c.make, damaged) + " >/dev/null").exitCode != 0 ||
        fstest::Run(Line(c.damage, damaged) + " >/dev/null").exitCode != 0) {
      ADD_FAILURE() << "the damaged volume was not made";
      continue;
    }
    if (!native.empty()) {
      EXPECT_NE(fstest::Run(Line(native, damaged)).exitCode, 0);
    }
    fstest::ExpectEveryCopyRefuses(damaged, c.message, "", c.copyOptions);
  }
}

}  // namespace
