// Layouts the ext format allows and mke2fs writes that are neither the
// default nor damage: 64 KiB blocks, whose whole-block directory entries
// store their length as 0 or 65535, metadata packed at the start of the
// volume, a group wholly taken by its metadata, a journal on another
// device, an extent tree deeper than its extents need (e2fsck only
// offers to flatten it) and a volume smaller than one group with 64-bit
// descriptors. Each is either read, checked and copied like any other
// volume (judged by e2fsck -fn and every file's md5 read back with debugfs
// and, where it mounts, through the kernel), or refused as "Unsupported
// file system version." -- never called corrupt.
#include <initializer_list>

#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

class ExtLayouts : public ::testing::Test {
 protected:
  void SetUp() override {
    exttest::MakeTree(dir_.File("tree"));
    fstest::Run("mkdir -p '" + dir_.File("tree") + "/many' && cd '" + dir_.File("tree") +
                "/many' && seq 1 400 | sed 's/^/entry_with_a_long_name_/' | xargs touch");
  }
  // A healthy volume of the type `type`: checked clean, copied into new
  // images of each size (each judged by e2fsck -fn, every file equal), and
  // the source and the last copy read back whole through the kernel.
  void ExpectHealthy(const std::string& src, const char* type,
                     std::initializer_list<uint64_t> sizes) {
    ASSERT_TRUE(exttest::E2fsckClean(src)) << fstest::Run("e2fsck -fn '" + src + "' 2>&1").out;
    fstest::RunResult r = fstest::FsProc("check '" + src + "'");
    EXPECT_EQ(r.keys["type"], type);
    ASSERT_EQ(r.keys["verdict"], "clean") << r.out;
    const std::string contents = exttest::Contents(src, dir_.File(""));
    const std::string copy = dir_.File("copy.img");
    for (uint64_t bytes : sizes)
      exttest::ExpectCopyHolds(src, copy, bytes, contents, dir_.File(""));
    std::string reason;
    for (const std::string& image : {src, copy}) {
      SCOPED_TRACE(image);
      const std::string read = exttest::MountedContents(image, dir_.File("mnt"), &reason);
      if (!reason.empty()) GTEST_SKIP() << reason;
      EXPECT_EQ(read, contents);
    }
  }
  fstest::ScratchDir dir_;
};

TEST_F(ExtLayouts, SixtyFourKiBBlocksAreCheckedAndCopied) {
  const std::string src = dir_.File("b64.img");
  ASSERT_TRUE(
      exttest::MakeImage(src, "-t ext4 -O ^metadata_csum -b 65536", dir_.File("tree"), "64M"));
  // A second directory block holding one empty whole-block entry.
  exttest::Debugfs(src, "expand_dir /sub\\n");
  ASSERT_NE(fstest::Run("debugfs -R 'bd -f /sub 1' '" + src + "'").out.find("ffff"),
            std::string::npos);
  ASSERT_TRUE(exttest::E2fsckClean(src));
  Common::Error e = exttest::FullCheck(src);
  ASSERT_FALSE(e) << fstest::Text(e);
  EXPECT_NE(fstest::FsProc("list '" + src + "'").out.find("path=/sub/deeper/f"), std::string::npos);
  const std::string contents = exttest::Contents(src, dir_.File(""));
  for (uint64_t bytes : {uint64_t{48} << 20, uint64_t{128} << 20})
    exttest::ExpectCopyHolds(src, dir_.File("copy.img"), bytes, contents, dir_.File(""));
}

TEST_F(ExtLayouts, MetadataPackedAtTheStartIsUnsupportedNotCorrupt) {
  // Flexible groups of 4 over 8 groups: the second flexible group's bitmaps
  // and tables lie in the first group.
  const std::string img = dir_.File("packed.img");
  ASSERT_TRUE(exttest::MakeImage(img,
                                 "-t ext4 -O ^metadata_csum -b 1024 -G 4 -E packed_meta_blocks=1",
                                 dir_.File("tree"), "64M"));
  ASSERT_TRUE(exttest::E2fsckClean(img));
  EXPECT_EQ(exttest::FullCheck(img).Code(), resizer::kErrUnsupportedFSVersion);
  fstest::RunResult r = fstest::FsProc("check --full '" + img + "'");
  EXPECT_EQ(r.keys["message"], "Unsupported file system version.");
}

TEST_F(ExtLayouts, GroupWhollyTakenByMetadataIsCheckedAndCopied) {
  // Groups of 256 blocks whose inode tables reach each group's last block:
  // group 0 has no free block, and the files lie in later groups' few.
  const std::string tree = dir_.File("small");
  fstest::Run("mkdir -p '" + tree + "/sub' && echo hello > '" + tree + "/a.txt' && echo deep > '" +
              tree + "/sub/f'");
  const std::string src = dir_.File("full.img");
  ASSERT_TRUE(exttest::MakeImage(src, "-t ext2 -b 1024 -g 256 -I 128 -N 32256 -O ^resize_inode",
                                 tree, "4097K"));
  const std::string groups = fstest::Run("dumpe2fs '" + src + "'").out;
  ASSERT_NE(groups.find("Inode table at 5-256 (+4)\n  0 free blocks"), std::string::npos) << groups;
  ASSERT_TRUE(exttest::E2fsckClean(src));
  fstest::RunResult r = fstest::FsProc("check '" + src + "'");
  EXPECT_EQ(r.keys["type"], "ext2");
  EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
  const std::string contents = exttest::Contents(src, dir_.File(""));
  exttest::ExpectCopyHolds(src, dir_.File("copy.img"), 4097 * 1024, contents, dir_.File(""));
}

TEST_F(ExtLayouts, JournalOnAnotherDeviceIsCheckedWithoutItAndCopied) {
  // mke2fs attaches only a block device as a journal; debugfs names the
  // journal device's UUID and number in the superblock as it would.
  const std::string journal = dir_.File("journal.img");
  ASSERT_TRUE(exttest::MakeImage(journal, "-O journal_dev -b 1024", "", "2M"));
  const std::string uuid =
      fstest::Run("dumpe2fs -h '" + journal + "' | sed -n 's/^Filesystem UUID: *//p'").out;
  ASSERT_EQ(uuid.size(), 37u);
  const std::string src = dir_.File("external.img");
  ASSERT_TRUE(exttest::MakeImage(src, "-t ext2 -b 1024", dir_.File("tree"), "16M"));
  exttest::Debugfs(src, "feature has_journal\nssv journal_dev 0x0700\nssv journal_uuid " +
                            uuid.substr(0, 36) + "\n");
  auto judged = [&](const std::string& image) {
    return fstest::Run("e2fsck -fn -j '" + journal + "' '" + image + "' >/dev/null 2>&1; echo $?")
               .out == "0\n";
  };
  ASSERT_TRUE(judged(src));
  fstest::RunResult r = fstest::FsProc("check '" + src + "'");
  EXPECT_EQ(r.keys["type"], "ext3");
  EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
  // The copy names the same journal device and holds every file.
  const std::string copy = dir_.File("copy.img");
  r = fstest::FsProc("copy '" + src + "' '" + copy + "' --size 20971520");
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_TRUE(judged(copy))
      << fstest::Run("e2fsck -fn -j '" + journal + "' '" + copy + "' 2>&1").out;
  EXPECT_NE(fstest::Run("dumpe2fs -h '" + copy + "'").out.find("Journal UUID:             " + uuid),
            std::string::npos);
  EXPECT_EQ(exttest::Contents(copy, dir_.File("")), exttest::Contents(src, dir_.File("")));
  // A journal still holding transactions is out of reach: the volume is
  // recognised and refused as unsupported, and no copy starts.
  exttest::Debugfs(src, "feature needs_recovery\n");
  r = fstest::FsProc("check '" + src + "'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["type"], "ext3");
  EXPECT_EQ(r.keys["verdict"], "unsupported");
  EXPECT_EQ(r.keys["result"], "0x7000A");
  const std::string before = fstest::Sha256(copy, 0, 20 << 20);
  EXPECT_EQ(fstest::FsProc("copy '" + src + "' '" + copy + "'").exitCode, 1);
  EXPECT_EQ(fstest::Sha256(copy, 0, 20 << 20), before);
}

TEST_F(ExtLayouts, ExtentTreeDeeperThanItNeedsIsCheckedAndCopied) {
  // A file of 1000 blocks with every other block punched out takes a tree
  // of two levels; punching nearly all the rest leaves four extents under
  // both levels, which the inode itself could hold.
  const std::string src = dir_.File("deep.img");
  ASSERT_TRUE(
      exttest::MakeImage(src, "-t ext4 -O ^metadata_csum -b 1024", dir_.File("tree"), "8M"));
  fstest::Run("head -c 1024000 /dev/urandom > '" + dir_.File("data") + "'");
  exttest::Debugfs(src, "write " + dir_.File("data") + " deep\\n");
  fstest::Run("seq 1 2 999 | sed 's|.*|punch /deep & &|' | debugfs -w '" + src + "'");
  exttest::Debugfs(src, "punch /deep 4 995\\n");
  const std::string tree = fstest::Run("debugfs -R 'ex /deep' '" + src + "'").out;
  ASSERT_NE(tree.find(" 0/ 2 "), std::string::npos) << tree;
  ASSERT_EQ(tree.find("5/"), std::string::npos) << tree;
  ExpectHealthy(src, "ext4", {uint64_t{6} << 20, uint64_t{12} << 20});
}

TEST_F(ExtLayouts, VolumeSmallerThanOneGroupIsCheckedAndCopied) {
  // 2048 blocks of 1 KiB in a group sized for 8192, 64-bit descriptors and
  // flexible groups, filled by the kernel.
  const std::string src = dir_.File("small.img");
  ASSERT_TRUE(exttest::MakeImage(src, "-t ext4 -b 1024 -O 64bit,^metadata_csum", "", "2M"));
  const std::string header = fstest::Run("dumpe2fs -h '" + src + "'").out;
  ASSERT_NE(header.find("Blocks per group:         8192"), std::string::npos) << header;
  ASSERT_NE(header.find("flex_bg"), std::string::npos) << header;
  {
    exttest::LoopMount m(src, dir_.File("mnt"));
    if (!m.mounted()) GTEST_SKIP() << m.reason();
    const std::string q = "'" + dir_.File("mnt") + "'";
    fstest::Run("mkdir " + q + "/d && for i in 1 2 3 4 5 6; do head -c 90000 /dev/urandom > " + q +
                "/d/f$i; done && echo small > " + q + "/s");
  }
  ExpectHealthy(src, "ext4", {uint64_t{2} << 20, uint64_t{8} << 20});
}

}  // namespace
