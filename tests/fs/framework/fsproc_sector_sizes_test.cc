// A copy onto a disk of other sectors than its source's, for every file
// system ov_fsproc copies: either a copy the native checker accepts or a
// refusal before the destination is touched, with its reason. Never the
// internal error kept for faults of the program, and never the line that
// calls a destination inconsistent when nothing of it was written.
#include <gtest/gtest.h>

#include "fs_test_support.h"

namespace {

constexpr uint64_t kSectorMiB = 1 << 20;

struct Source {
  const char* type;
  const char* make;     // IMG is the image, made of `bytes` bytes first
  const char* checker;  // judges a copy taken; IMG is the copy
  uint64_t bytes;
  const char* sectorSize = "512";  // of the source's disk
};

const Source kSources[] = {
    {"ext2", "mkfs.ext2 -q -F IMG", "e2fsck -fn IMG", 64 * kSectorMiB},
    {"ext4", "mkfs.ext4 -q -F IMG", "e2fsck -fn IMG", 64 * kSectorMiB},
    {"fat16", "mkfs.fat -F 16 IMG", "fsck.fat -n IMG", 64 * kSectorMiB},
    {"fat32", "mkfs.fat -F 32 IMG", "fsck.fat -n IMG", 64 * kSectorMiB},
    {"exfat", "mkfs.exfat IMG", "fsck.exfat -n IMG", 64 * kSectorMiB},
    {"ntfs", "mkntfs -q -F -f IMG", "ntfsfix -n IMG", 64 * kSectorMiB},
    {"hfsplus", "mkfs.hfsplus IMG", "fsck.hfsplus -fn IMG", 64 * kSectorMiB},
    {"xfs", "mkfs.xfs -q -f IMG", "xfs_repair -n -f IMG", 300 * kSectorMiB},
    {"jfs", "mkfs.jfs -q IMG", "jfs_fsck -n -f IMG", 64 * kSectorMiB},
    {"reiserfs", "mkreiserfs -q -f IMG", "echo Yes | reiserfsck --check IMG", 64 * kSectorMiB},
    {"reiserfs, own journal", "mkreiserfs -q -f -s 1024 IMG", "echo Yes | reiserfsck --check IMG",
     64 * kSectorMiB},
    {"reiser4", "mkfs.reiser4 -y -f IMG", "fsck.reiser4 --check -y -f IMG", 64 * kSectorMiB},
    {"swap", "mkswap IMG", "blkid -p -s TYPE -o value IMG | grep -qx swap", 64 * kSectorMiB},
    // Volumes on 4096-byte sectors, made by ov_fsproc itself, copied to 512.
    {"reiserfs on 4096", "OV format IMG --type reiserfs --size 67108864 --sector-size 4096",
     "echo Yes | reiserfsck --check IMG", 0, "4096"},
    {"fat16 on 4096", "OV format IMG --type fat16 --size 67108864 --sector-size 4096",
     "fsck.fat -n IMG", 0, "4096"},
    {"ntfs on 4096", "OV format IMG --type ntfs --size 67108864 --sector-size 4096",
     "ntfsfix -n IMG", 0, "4096"},
};

TEST(FsprocCopy, OtherSectorSizeIsCopiedWholeOrRefusedUntouched) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  fstest::ScratchDir dir;
  for (const Source& s : kSources) {
    SCOPED_TRACE(s.type);
    const std::string src = dir.File("src.img");
    fstest::Run("rm -f '" + src + "'");
    if (s.bytes != 0) fstest::Run("truncate -s " + std::to_string(s.bytes) + " '" + src + "'");
    std::string make = s.make;
    if (make.rfind("OV ", 0) == 0) make = std::string(OV_FSPROC) + make.substr(2);
    ASSERT_EQ(fstest::Run(sbin + fstest::OnImage(make, src) + " >/dev/null").exitCode, 0);
    const std::string from = std::string(" --sector-size ") + s.sectorSize;
    // Sectors of 2048 bytes are left out for time.
    const char* const others[] = {"512", "1024", "4096"};
    for (const char* ss : others) {
      if (std::string(ss) == s.sectorSize) continue;
      SCOPED_TRACE(std::string("onto sectors of ") + ss);
      // To a new file: taken and whole, or refused with nothing left.
      const std::string fresh = dir.File("fresh.img");
      fstest::Run("rm -f '" + fresh + "'");
      fstest::RunResult r =
          fstest::FsProc("copy '" + src + "' '" + fresh + "'" + from + " --dst-sector-size " + ss);
      ASSERT_TRUE(r.keys.count("result")) << r.out;
      EXPECT_NE(r.keys["result"], "0x70001") << r.out;
      if (r.keys["result"] == "0x0") {
        const fstest::RunResult check =
            fstest::Run(sbin + fstest::OnImage(s.checker, fresh) + " 2>&1");
        EXPECT_EQ(check.exitCode, 0) << check.out;
      } else {
        EXPECT_EQ(r.out.find("writing had begun"), std::string::npos) << r.out;
        EXPECT_EQ(fstest::FileBytes(fresh), 0u) << "the refused copy left its new file";
      }
      // Onto an existing file: a refusal leaves every byte of it.
      const std::string existing = dir.File("existing.img");
      fstest::WriteRandomFile(existing, 8 * kSectorMiB, 7);
      fstest::Run("truncate -s " + std::to_string(fstest::FileBytes(src) + 64 * kSectorMiB) + " '" +
                  existing + "'");
      const std::string before = fstest::Sha256(existing, 0, fstest::FileBytes(existing));
      r = fstest::FsProc("copy '" + src + "' '" + existing + "'" + from + " --dst-sector-size " +
                         ss);
      EXPECT_NE(r.keys["result"], "0x70001") << r.out;
      if (r.keys["result"] != "0x0") {
        EXPECT_EQ(r.out.find("writing had begun"), std::string::npos) << r.out;
        EXPECT_EQ(fstest::Sha256(existing, 0, fstest::FileBytes(existing)), before);
      }
    }
  }
}

}  // namespace
