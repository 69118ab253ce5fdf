// Copies of a volume made by Debian's mkfs.hfsplus to a smaller size: the
// smallest copy (--minimize), a copy to the size of the volume's blocks
// (--size), and the same two onto the source itself. mkfs.hfsplus uses the
// whole file, so a file whose length is no whole number of blocks keeps its
// alternate header inside the last block, 1024 bytes before the file's end;
// the copy must put it 1024 bytes before its own end. fsck.hfsplus -fn and
// the check judge the volume the copy reports (its first fs_size bytes).
#include <gtest/gtest.h>

#include <string>

#include "hfsplus_test_support.h"

namespace {

constexpr uint64_t kBlocksBytes = 16 << 20;

bool HaveHfsTools() {
  return fstest::Run("command -v fsck.hfsplus mkfs.hfsplus").exitCode == 0;
}

enum class Mode { kMinimize, kSize, kInPlaceSize, kInPlaceMinimize };

struct CopyRow {
  const char* name;
  uint32_t blockSize;
  uint64_t extra;  // bytes of the file past a whole number of 16 MiB
  Mode mode;
};

constexpr CopyRow kCopyRows[] = {
    {"4096 blocks, 512 bytes over, --minimize", 4096, 512, Mode::kMinimize},
    {"4096 blocks, 3 KiB over, --minimize", 4096, 3072, Mode::kMinimize},
    {"4096 blocks, 512 bytes over, --size of the blocks", 4096, 512, Mode::kSize},
    {"4096 blocks, 3.5 KiB over, --size of the blocks", 4096, 3584, Mode::kSize},
    {"4096 blocks, 512 bytes over, in place --size", 4096, 512, Mode::kInPlaceSize},
    {"4096 blocks, 2 KiB over, in place --minimize", 4096, 2048, Mode::kInPlaceMinimize},
    {"1024 blocks, 512 bytes over, --minimize", 1024, 512, Mode::kMinimize},
    {"1024 blocks, 512 bytes over, --size of the blocks", 1024, 512, Mode::kSize},
    {"1024 blocks, 512 bytes over, in place --size", 1024, 512, Mode::kInPlaceSize},
    // Whole blocks: the copy is the volume's own length and must stay sound.
    {"4096 blocks, whole, --minimize", 4096, 0, Mode::kMinimize},
    {"4096 blocks, whole, in place --minimize", 4096, 0, Mode::kInPlaceMinimize},
    {"512 blocks, whole, --minimize", 512, 1536, Mode::kMinimize},
    {"512 blocks, whole, in place --size", 512, 1536, Mode::kInPlaceSize},
};

// fsck.hfsplus -fn's exit code and its output.
fstest::RunResult Fsck(const std::string& image) {
  return fstest::Run("fsck.hfsplus -fn '" + image + "' 2>&1");
}

TEST(HFSPlusSmallerCopy, AlternateHeaderEndsTheNewVolume) {
  if (!HaveHfsTools()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  const std::string source = dir.File("source.img"), copy = dir.File("copy.img"),
                    volume = dir.File("volume.img");
  for (const CopyRow& row : kCopyRows) {
    SCOPED_TRACE(row.name);
    const uint64_t length = kBlocksBytes + row.extra;
    ASSERT_EQ(fstest::Run("rm -f '" + source + "' '" + copy + "' && truncate -s " +
                          std::to_string(length) + " '" + source + "' && mkfs.hfsplus -b " +
                          std::to_string(row.blockSize) + " '" + source + "' >/dev/null")
                  .exitCode,
              0);
    ASSERT_EQ(Fsck(source).exitCode, 0);
    const uint64_t blocksEnd =
        uint64_t{hfstest::Be32At(source, 1024 + 40)} * hfstest::Be32At(source, 1024 + 44);
    ASSERT_LE(blocksEnd, length);
    const bool inPlace = row.mode == Mode::kInPlaceSize || row.mode == Mode::kInPlaceMinimize;
    const std::string target = inPlace ? source : copy;
    const std::string how = row.mode == Mode::kSize || row.mode == Mode::kInPlaceSize
                                ? "--size " + std::to_string(blocksEnd)
                                : std::string("--minimize");
    const fstest::RunResult c = fstest::FsProc("copy " + source + " " + target + " " + how);
    ASSERT_EQ(c.exitCode, 0) << c.out;
    const uint64_t size = std::stoull(c.keys.at("fs_size"));
    EXPECT_EQ(size, blocksEnd);
    // The volume the copy reports, as a partition of that size holds it.
    ASSERT_EQ(
        fstest::Run("head -c " + std::to_string(size) + " '" + target + "' > '" + volume + "'")
            .exitCode,
        0);
    const fstest::RunResult judged = Fsck(volume);
    EXPECT_EQ(judged.exitCode, 0) << judged.out;
    EXPECT_EQ(fstest::FsProc("check " + volume + " --full").keys["verdict"], "clean");
    // The file as the copy left it (an in-place copy may leave it longer).
    const fstest::RunResult whole = Fsck(target);
    EXPECT_EQ(whole.exitCode, 0) << whole.out;
  }
}

}  // namespace
