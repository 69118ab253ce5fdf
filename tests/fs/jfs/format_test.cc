// Formatting: new volumes of every block size pass jfs_fsck, carry the
// label jfs_tune reads, have the layout the geometry rules give and read
// back clean; the reserved area is kept only under a JFS boot record.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_test_support.h"
#include "fs/jfs/jfs_layout.h"

namespace resizer {
namespace {

using namespace jfs;

// The buffer starts zeroed and the read isn't checked, so bytes past the end of the file, or of a
// file that can't be opened, come back as 0.
std::vector<uint8_t> Bytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> b(count);
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(count));
  return b;
}

// Each call reuses the one name f.img in `dir`, so a new image replaces the last. Removing it
// first matters: truncate alone would keep the previous case's contents where the test needs
// zeros.
std::string NewScratchImage(const fstest::ScratchDir& dir, uint64_t bytes) {
  const std::string path = dir.File("f.img");
  fstest::Run("rm -f '" + path + "' && truncate -s " + std::to_string(bytes) + " '" + path + "'");
  return path;
}

// Positions and lengths in blocks of the volume's own size. In the rows filled in below, the fsck
// area follows `blocks` and the log follows that: 3788 + 52 = 3840, and 3840 + 256 = 4096 blocks,
// the whole 16 MiB.
struct Layout {
  uint64_t blocks, logAt, logLength, fsckLength;
};

Layout ReadLayout(const std::string& path) {
  const std::vector<uint8_t> sb = Bytes(path, kSuperblockPos, kPageSize);
  const uint32_t bs = Common::LoadLe32(sb.data() + kSbBlockSize);
  const Extent log = LoadExtent(sb.data() + kSbLogExtent);
  const Extent fsck = LoadExtent(sb.data() + kSbFsckExtent);
  // The size field counts 512-byte units whatever the block size, so 30304 of them at 4096 bytes a
  // block give 3788 blocks.
  return {Common::LoadLe64(sb.data() + kSbSize) * 512 / bs, log.address, log.length, fsck.length};
}

TEST(JFSFormat, EveryBlockSizePassesFsckWithItsLayout) {
  if (!fstest::HaveTool("jfs_fsck")) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  struct Case {
    uint64_t bytes;
    uint32_t cluster;
    Layout layout;  // blocks 0: not compared
  };
  // An odd length in numbers: 200000000 bytes are 390625 sectors, but the log ends at 388576 +
  // 2048 = 390624.
  const Case cases[] = {
      {16 << 20, 4096, {3788, 3840, 256, 52}},
      {16 << 20, 512, {30304, 30720, 2048, 416}},
      // jfs_fsck measures the device in whole KiB: with 512-byte blocks a
      // size an odd number of sectors long leaves its last sector out.
      {200000000, 512, {388072, 388576, 2048, 504}},
      {189145600, 512, {366872, 367376, 2048, 504}},
      {95904256, 512, {184808, 185264, 2048, 456}},
      {188743680, 512, {366088, 366592, 2048, 504}},
      {189267968, 512, {367112, 367616, 2048, 504}},
      {268435456, 512, {521704, 522240, 2048, 536}},
      {200000000, 1024, {}},
      {64 << 20, 1024, {}},
      {64 << 20, 2048, {}},
      {uint64_t{5} << 30, 512, {}},   // past 2^23 blocks: a level-1 control page
      {uint64_t{6} << 30, 4096, {}},  // groups larger than 8192 blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.cluster));
    const std::string path = NewScratchImage(dir, c.bytes);
    fstest::RunResult r = fstest::FsProc(
        "format '" + path + "' --type jfs --label Fresh --cluster " + std::to_string(c.cluster));
    // A failed format ends the whole test here, since the checks below need a formatted volume.
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    // Compared before jfs_fsck, which notes its run in the primary.
    EXPECT_EQ(Bytes(path, kSuperblockPos, kPageSize),
              Bytes(path, kSecondarySuperblockPos, kPageSize));
    fstest::RunResult fsck = fstest::Run("jfs_fsck -n -f '" + path + "'");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    EXPECT_NE(fsck.out.find("Filesystem is clean."), std::string::npos) << fsck.out;
    EXPECT_NE(fstest::Run("jfs_tune -l '" + path + "'").out.find("Volume label:\t\t'Fresh'"),
              std::string::npos);
    // Rows with an empty layout are still judged by jfs_fsck, jfs_tune and the bitmap read.
    if (c.layout.blocks != 0) {
      const Layout l = ReadLayout(path);
      EXPECT_EQ(l.blocks, c.layout.blocks);
      EXPECT_EQ(l.logAt, c.layout.logAt);
      EXPECT_EQ(l.logLength, c.layout.logLength);
      EXPECT_EQ(l.fsckLength, c.layout.fsckLength);
    }
    fstest::RunResult bitmap = fstest::FsProc("bitmap '" + path + "'");
    EXPECT_EQ(bitmap.keys["result"], "0x0") << bitmap.out;
    EXPECT_EQ(bitmap.keys["block_size"], std::to_string(c.cluster));
  }
}

TEST(JFSFormat, ReservedAreaKeptOnlyUnderAJfsBootRecord) {
  fstest::ScratchDir dir;
  for (bool jfsBoot : {false, true}) {
    SCOPED_TRACE(jfsBoot);
    const std::string path = NewScratchImage(dir, 16 << 20);
    std::string first(512, 'x');
    // Replaces eight bytes with eight, so the record stays 512 bytes long and the offsets checked
    // below still hold 'x'.
    if (jfsBoot) first.replace(36, 8, "JFS     ");
    {
      // Opening for both reading and writing keeps the image's length; the enclosing block closes
      // the stream, flushing it before the format runs. 64 sectors of 512 bytes fill the 32768
      // bytes read back.
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      for (int s = 0; s < 64; ++s) f.write(first.data(), 512);
    }
    ASSERT_EQ(fstest::FsProc("format '" + path + "' --type jfs").keys["result"], "0x0");
    const std::vector<uint8_t> reserved = Bytes(path, 0, 32768);
    // Byte 100 lies in the first sector beyond the replaced bytes 36 to 43, and 32767 is the
    // area's last byte, so both ends are checked.
    EXPECT_EQ(reserved[100], jfsBoot ? 'x' : 0);
    EXPECT_EQ(reserved[32767], jfsBoot ? 'x' : 0);
  }
}

// The first image is 4096 bytes short of 16 MiB. The second has the full 16 MiB, a size the layout
// test formats, so its refusal comes from the 8192-byte cluster and carries a different result.
TEST(JFSFormat, TooSmallVolumesAreRefused) {
  fstest::ScratchDir dir;
  const std::string path = NewScratchImage(dir, (16 << 20) - 4096);
  fstest::RunResult r = fstest::FsProc("format '" + path + "' --type jfs");
  EXPECT_EQ(r.keys["result"], "0x70008");
  EXPECT_EQ(
      fstest::FsProc("format '" + NewScratchImage(dir, 16 << 20) + "' --type jfs --cluster 8192")
          .keys["result"],
      "0x70007");
}

}  // namespace
}  // namespace resizer
