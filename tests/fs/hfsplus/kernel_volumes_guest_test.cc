// An HFS Plus volume written by the Linux hfsplus driver in the test guest
// (Debian has no mkfs.hfsplus: the volume is our own unjournaled format,
// which the driver mounts read-write; then the driver writes folders, a few
// hundred files, a file of a few MiB, a symbolic and a hard link, and
// deletes some): its whole check is clean, copies into an image of its own
// size, a larger image and a larger partition mount read-write in the guest
// and read back equal, and once 2 KiB of its allocation file are zeroed the
// check and the copy refuse it, the copy without writing.
#include <gtest/gtest.h>

#include <fstream>

#include "common/byte_order.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/guest_volumes.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kMiB = 1 << 20;
// Just below the size from which our format adds a journal: the driver
// writes only unjournaled volumes.
constexpr uint64_t kVolumeBytes = 0x880000 - 512;

const std::string kFill = std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree + R"sh(
mount -t hfsplus /dev/vda /mnt
fill /mnt 100 3145728
cd /mnt
mkdir café
echo résumé > café/naïve.txt
ln -s ../media/big.bin Docs/big-link
ln media/left "Docs/Old Files/left-again"
)sh" + fstest::GuestManifestAfterRemount("hfsplus");

std::string Bytes(const std::string& path, uint64_t offset, uint64_t count) {
  const std::vector<uint8_t> b = hfstest::FileBytes(path, offset, count);
  return std::string(b.begin(), b.end());
}

TEST(HFSPlusKernelVolume, CopiesMountInTheGuestAndADamagedAllocationFileIsRefused) {
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume fixture = TestSupport::MakeGuestVolume(
      "hfsplus-written", kVolumeBytes,
      std::string(OV_FSPROC) + " format \"$IMG\" --type hfsplus --size " +
          std::to_string(kVolumeBytes) + " --label Written >/dev/null",
      kFill);
  ASSERT_EQ(fixture.error, "");
  ASSERT_NE(fixture.manifest.find("./media/big.bin"), std::string::npos) << fixture.manifest;
  ASSERT_NE(fixture.manifest.find("link ./Docs/big-link -> ../media/big.bin"), std::string::npos);

  fstest::ScratchDir dir;
  const std::string src = dir.File("src.img");
  ASSERT_TRUE(TestSupport::CopyImage(fixture.image, src));
  fstest::RunResult check = fstest::FsProc("check " + src + " --full");
  EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
  const std::string header = Bytes(src, kHeaderOffset, kHeaderBytes);
  const auto* h = reinterpret_cast<const uint8_t*>(header.data());
  const uint64_t blockSize = Common::LoadBe32(h + kHdrBlockSize);
  const uint64_t fsBytes = blockSize * Common::LoadBe32(h + kHdrTotalBlocks);

  // Copies: into an image of the volume's size, into an image 1 MiB and
  // 512 bytes larger, and into a partition of a larger disk, where Linux
  // looks for the alternate header 1024 bytes before the partition's end.
  const std::string same = dir.File("same.img");
  fstest::RunResult c = fstest::FsProc("copy " + src + " " + same);
  ASSERT_EQ(c.keys["result"], "0x0") << c.out;
  const std::string larger = dir.File("larger.img");
  c = fstest::FsProc("copy " + src + " " + larger + " --size " +
                     std::to_string(kVolumeBytes + kMiB + 512));
  ASSERT_EQ(c.keys["result"], "0x0") << c.out;
  EXPECT_EQ(c.keys["fs_size"], std::to_string(fsBytes));
  const std::string disk = dir.File("disk.img");
  const uint64_t partitionSectors = kVolumeBytes / 512 + 3001;
  ASSERT_EQ(fstest::Run("truncate -s 16M '" + disk +
                        "' && echo 'start=2048, size=" + std::to_string(partitionSectors) +
                        ", type=af' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q '" + disk + "'")
                .exitCode,
            0);
  c = fstest::FsProc("copy " + src + " " + disk + " --dst-offset " + std::to_string(2048 * 512) +
                     " --size " + std::to_string(partitionSectors * 512));
  ASSERT_EQ(c.keys["result"], "0x0") << c.out;
  EXPECT_EQ(c.keys["fs_size"], std::to_string(fsBytes));

  // 2 KiB of the allocation file from its ninth byte: the blocks past the
  // volume's first 64 marked free, files' blocks among them.
  const std::string damaged = dir.File("damaged.img");
  ASSERT_TRUE(TestSupport::CopyImage(src, damaged));
  const uint64_t allocation = Common::LoadBe32(h + kHdrAllocationFork + kForkExtents) * blockSize;
  {
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(allocation + 8));
    const std::string zeros(2048, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  fstest::ExpectCheckAndCopyRefuse(damaged, dir, kVolumeBytes, "Block bitmap is corrupted.");

  std::string skip;
  const std::vector<fstest::GuestReadBack> read = fstest::ReadBackInGuest(
      {{same, "hfsplus"}, {larger, "hfsplus"}, {disk, "hfsplus", true}}, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  fstest::ExpectReadBackEqual(read, {"same size", "larger image", "larger partition"},
                              fixture.manifest);
}

}  // namespace
