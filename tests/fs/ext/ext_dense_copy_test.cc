// Copies of inode-dense and block-dense ext volumes into larger and smaller
// images at 1, 2 and 4 KiB blocks. The new geometry keeps every limit the
// reader applies to a superblock (inodes per group within one bitmap block,
// whole inode-table blocks, tables that fit their group): a copy either
// gives a volume `e2fsck -fn` passes with every file's md5 unchanged, read
// back with debugfs, or is refused with "Resizing is unavailable." before
// anything is written.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"
#include "support/case_name.h"

namespace {

struct DenseCase {
  const char* name;
  const char* mkfs;    // mke2fs options
  const char* size;    // mke2fs size
  int emptyFiles;      // empty files under /d (inode-dense)
  int dataFiles;       // files of `dataBytes` random bytes in /data
  uint64_t dataBytes;  //
  uint64_t copyBytes;  // --size of the copy
  bool refused;        // no geometry of that size holds the used inodes
};

constexpr const char* k1K = "-t ext3 -I 128 -N 32000 -b 1024 -g 1024";
constexpr const char* k2K = "-t ext4 -O ^metadata_csum -I 128 -N 40000 -b 2048 -g 4096";
constexpr const char* k4K = "-t ext4 -O ^metadata_csum -I 256 -N 40000 -b 4096 -g 4096";

const DenseCase kCases[] = {
    // 20,011 used inodes in 2 groups of 8192 blocks would need 10,008
    // inodes per group, more than one 1 KiB bitmap block holds.
    {"1 KiB inode-dense grown to two groups", k1K, "8000K", 20000, 4, 20000, 16384000, true},
    {"1 KiB inode-dense grown to five groups", k1K, "8000K", 20000, 4, 20000, 40960000, false},
    {"1 KiB inode-dense ext2 shrunk", "-t ext2 -I 128 -N 16000 -b 1024 -g 2048", "16M", 12000, 4,
     20000, 12582912, false},
    {"2 KiB inode-dense grown", k2K, "16M", 20000, 4, 50000, 50331648, false},
    {"2 KiB inode-dense shrunk", k2K, "48M", 20000, 4, 50000, 41943040, false},
    {"2 KiB inode-dense shrunk to one group", k2K, "48M", 20000, 4, 50000, 25165824, true},
    {"4 KiB inode-dense grown", k4K, "64M", 36000, 4, 90000, 167772160, false},
    {"4 KiB inode-dense shrunk to one group", k4K, "64M", 36000, 4, 90000, 50331648, true},
    {"1 KiB block-dense ext3 shrunk", "-t ext3 -N 64 -b 1024", "16M", 0, 9, 1200000, 14680064,
     false},
    {"1 KiB block-dense ext3 grown", "-t ext3 -N 64 -b 1024", "16M", 0, 9, 1200000, 33554432,
     false},
    {"2 KiB block-dense ext2 shrunk", "-t ext2 -N 64 -b 2048", "24M", 0, 10, 2000000, 23068672,
     false},
    {"4 KiB block-dense ext4 shrunk", "-t ext4 -O ^metadata_csum -N 64 -b 4096", "64M", 0, 12,
     4000000, 56623104, false},
    {"4 KiB block-dense ext4 grown", "-t ext4 -O ^metadata_csum -N 64 -b 4096", "64M", 0, 12,
     4000000, 134217728, false},
};

class ExtDenseCopy : public ::testing::TestWithParam<DenseCase> {};

TEST_P(ExtDenseCopy, CopyKeepsTheLimitsOrIsRefused) {
  const DenseCase& c = GetParam();
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree");
  // Directories of 500 entries: mke2fs -d fills a directory in time that
  // grows with the square of its entries.
  std::filesystem::create_directories(tree + "/data");
  for (int i = 0; i < c.emptyFiles; ++i) {
    const std::string sub = tree + "/d/x" + std::to_string(i / 500);
    if (i % 500 == 0) std::filesystem::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i));
  }
  for (int i = 0; i < c.dataFiles; ++i)
    fstest::WriteRandomFile(tree + "/data/f" + std::to_string(i), c.dataBytes,
                            static_cast<uint32_t>(i + 1));
  const std::string src = dir.File("src.img"), dst = dir.File("dst.img");
  ASSERT_TRUE(exttest::MakeImage(src, c.mkfs, tree, c.size));
  ASSERT_TRUE(exttest::E2fsckClean(src));
  const std::string contents = exttest::Contents(src, dir.File(""));
  fstest::Run("truncate -s " + std::to_string(c.copyBytes) + " '" + dst + "'");
  fstest::RunResult r =
      fstest::FsProc("copy '" + src + "' '" + dst + "' --size " + std::to_string(c.copyBytes));
  if (c.refused) {
    EXPECT_EQ(r.keys["result"], "0x70008") << r.out;
    EXPECT_EQ(r.keys["message"], "Resizing is unavailable.");
    // Refused before the first write: the destination is still all zeros.
    EXPECT_EQ(fstest::Run("cmp -s '" + dst + "' /dev/zero -n " + std::to_string(c.copyBytes) +
                          "; echo $?")
                  .out,
              "0\n");
    return;
  }
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string fsck = fstest::Run("e2fsck -fn '" + dst + "' 2>&1; echo rc=$?").out;
  EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
  EXPECT_EQ(exttest::Contents(dst, dir.File("")), contents);
  // The written geometry is one the reader accepts again.
  EXPECT_FALSE(exttest::FullCheck(dst));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtDenseCopy, ::testing::ValuesIn(kCases), TestSupport::CaseName());

// A full ext3 volume of 1 KiB blocks with meta_bg and without sparse_super
// (the kernel filled it through a loop mount): the copy lays the group
// descriptors out without meta_bg, a copy in every group, which takes more
// blocks than the source has free. At the source's size the copy is
// refused before anything is written, saying how many blocks it lacks and
// why; 1 MiB more holds it, passing e2fsck -fn with every file unchanged.
TEST(ExtFullCopy, MetaBgVolumeAtItsOwnSizeSaysWhatIsMissing) {
  if (getuid() != 0) GTEST_SKIP() << "filling the volume through a loop mount needs root";
  fstest::ScratchDir dir;
  const std::string tree = dir.File("tree"), src = dir.File("src.img"), dst = dir.File("dst.img");
  exttest::MakeTree(tree);
  ASSERT_TRUE(exttest::MakeImage(
      src, "-t ext3 -b 1024 -N 200 -O meta_bg,^sparse_super,^resize_inode", tree, "196992K"));
  {
    exttest::LoopMount m(src, dir.File("mnt"));
    if (!m.mounted()) GTEST_SKIP() << m.reason();
    exttest::Run("dd if=/dev/urandom of='" + dir.File("mnt") + "/fill' bs=64k 2>/dev/null; sync");
  }
  ASSERT_TRUE(exttest::E2fsckClean(src));
  const std::string contents = exttest::Contents(src, dir.File(""));
  ASSERT_NE(contents.find("fill"), std::string::npos);
  const uint64_t bytes = fstest::FileBytes(src);
  exttest::Run("truncate -s " + std::to_string(bytes) + " '" + dst + "'");
  fstest::RunResult r = fstest::FsProc("copy '" + src + "' '" + dst + "'");
  EXPECT_EQ(r.keys["result"], "0x70008") << r.out;
  const std::string& message = r.keys["message"];
  EXPECT_EQ(message.rfind("Resizing is unavailable. The copy needs ", 0), 0u) << message;
  EXPECT_NE(message.find("without meta_bg"), std::string::npos) << message;
  EXPECT_NE(message.find(" too few."), std::string::npos) << message;
  EXPECT_EQ(
      fstest::Run("cmp -s '" + dst + "' /dev/zero -n " + std::to_string(bytes) + "; echo $?").out,
      "0\n");
  exttest::ExpectCopyHolds(src, dst, bytes + (1 << 20), contents, dir.File(""));
}

}  // namespace
