// Layouts the ext format allows and mke2fs writes that are neither the
// default nor damage: 64 KiB blocks, whose whole-block directory entries
// store their length as 0 or 65535, and metadata packed at the start of
// the volume. Each is either read, checked and copied like any other
// volume (judged by e2fsck -fn and every file's md5 read back with
// debugfs), or refused as "Unsupported file system version." -- never
// called corrupt.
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

}  // namespace
