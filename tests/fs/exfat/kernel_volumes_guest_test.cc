// An exFAT volume made by mkfs.exfat and written by the Linux exfat driver
// in the test guest (nested folders, a few hundred files of varied sizes, a
// file of a few MiB, every third file of one folder deleted to leave holes):
// its whole check and fsck.exfat agree it is clean, a copy into a larger
// image and a move up the same image read back equal through the driver,
// and once part of its allocation bitmap is zeroed, one character of a
// file's name changed under its entry set's checksum, or one entry set of a
// folder zeroed (the driver then lists none of the folder's later files),
// the check, a copy and a copy onto itself refuse it without writing.
#include <gtest/gtest.h>

#include "exfat_support.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/guest_volumes.h"

namespace {

using exfattest::DumpValue;
using exfattest::FsckClean;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeBytes = 64 * kMiB;

const std::string kFill = std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree + R"sh(
mount -t exfat /dev/vda /mnt
fill /mnt 120 4194304
)sh" + fstest::GuestManifestAfterRemount("exfat");

TEST(ExFatKernelVolume, CheckCopyMoveAndDamagedVolumesAsTheDriverReadsThem) {
  if (!fstest::HaveTool("mkfs.exfat")) GTEST_FAIL() << "exfatprogs is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume fixture = TestSupport::MakeGuestVolume(
      "exfat-written", kVolumeBytes, "PATH=$PATH:/usr/sbin:/sbin; mkfs.exfat \"$IMG\" >/dev/null",
      kFill);
  ASSERT_EQ(fixture.error, "");
  ASSERT_NE(fixture.manifest.find("./media/big.bin"), std::string::npos) << fixture.manifest;
  ASSERT_EQ(fixture.manifest.find("./Docs/File number 3.txt"), std::string::npos);

  fstest::ScratchDir dir;
  const std::string src = dir.File("src.img");
  ASSERT_TRUE(TestSupport::CopyImage(fixture.image, src));
  EXPECT_TRUE(FsckClean(src));
  fstest::RunResult check = fstest::FsProc("check " + src + " --full");
  EXPECT_EQ(check.keys["verdict"], "clean") << check.out;

  // A copy into a larger image: exFAT is copied unresized.
  const std::string copy = dir.File("copy.img");
  fstest::RunResult c = fstest::FsProc("copy " + src + " " + copy + " --size 100663296");
  ASSERT_EQ(c.keys["result"], "0x0") << c.out;
  EXPECT_EQ(c.keys["fs_size"], std::to_string(kVolumeBytes));
  EXPECT_TRUE(FsckClean(copy));

  // A move 3 MiB up the same image, which overlaps its source.
  const std::string moved = dir.File("moved.img");
  ASSERT_TRUE(TestSupport::CopyImage(src, moved));
  ASSERT_EQ(fstest::Run("truncate -s 70M '" + moved + "'").exitCode, 0);
  fstest::RunResult m = fstest::FsProc("copy " + moved + " " + moved + " --dst-offset 3145728");
  ASSERT_EQ(m.keys["result"], "0x0") << m.out;
  const std::string back = dir.File("back.img");
  ASSERT_EQ(
      fstest::Run("dd if='" + moved + "' of='" + back + "' bs=1M skip=3 conv=sparse status=none")
          .exitCode,
      0);
  EXPECT_TRUE(FsckClean(back));

  // 512 bytes of the bitmap from its second byte: clusters 10 to 4105 of
  // the files marked free.
  ASSERT_EQ(DumpValue(src, "Bitmap start cluster:"), 2u);
  const std::string damaged = dir.File("damaged.img");
  ASSERT_TRUE(TestSupport::CopyImage(src, damaged));
  const uint64_t bitmapByte = DumpValue(src, "Cluster Heap Offset (sector offset):") * 512;
  exfattest::WriteBytes(damaged, bitmapByte + 1, std::vector<uint8_t>(512, 0));
  EXPECT_FALSE(FsckClean(damaged));
  fstest::ExpectCheckAndEveryCopyRefuse(damaged, dir, "Block bitmap is corrupted.");

  // One character of a file's name changed in its name entry, the set's
  // checksum left as the driver wrote it.
  const std::string renamed = dir.File("renamed.img");
  ASSERT_TRUE(TestSupport::CopyImage(src, renamed));
  const std::string script = "python3 " +
                             TestSupport::SourcePath("tests/fs/exfat/exfat_entry_sets.py") + " '" +
                             renamed + "' ";
  const uint64_t name =
      std::stoull(fstest::Run(script + "offset '/Docs/Old Files/deeper/late7'").out);
  exfattest::WriteBytes(renamed, name, {'1'});
  EXPECT_FALSE(FsckClean(renamed));
  fstest::ExpectCheckAndEveryCopyRefuse(renamed, dir, "Directory is corrupted.");

  // The entry set of one file in /Docs zeroed, as a zeroed sector leaves
  // it: end-of-directory entries with sets in use after them. fsck.exfat
  // stops reading the folder there and says nothing; the kernel stops too,
  // and no longer lists the files after it (judged below), so the check
  // refuses it.
  const std::string zeroed = dir.File("zeroed.img");
  ASSERT_TRUE(TestSupport::CopyImage(src, zeroed));
  ASSERT_EQ(fstest::Run("python3 " + TestSupport::SourcePath("tests/fs/exfat/exfat_entry_sets.py") +
                        " '" + zeroed + "' damage '/Docs/File number 40.txt' zeroed")
                .exitCode,
            0);
  EXPECT_TRUE(FsckClean(zeroed));
  fstest::ExpectCheckAndEveryCopyRefuse(zeroed, dir, "Directory is corrupted.");

  std::string skip;
  std::vector<fstest::GuestReadBack> read =
      fstest::ReadBackInGuest({{copy, "exfat"}, {back, "exfat"}, {zeroed, "exfat"}}, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(read.size(), 3u);
  const fstest::GuestReadBack lost = read.back();
  read.pop_back();
  fstest::ExpectReadBackEqual(read, {"copy", "move"}, fixture.manifest);
  ASSERT_NE(fixture.manifest.find("./Docs/File number 41.txt"), std::string::npos);
  EXPECT_NE(lost.manifest.find("./Docs/File number 38.txt"), std::string::npos) << lost.manifest;
  EXPECT_EQ(lost.manifest.find("./Docs/File number 41.txt"), std::string::npos) << lost.manifest;
}

}  // namespace
