// Damage the XFS whole check finds beyond the checksums, made with
// xfs_db's expert mode on volumes of both versions made by mkfs.xfs from a
// prototype file and on a version 5 volume the kernel wrote with the inode
// flags it sets: group counters that do not match the trees (a free-block
// count beyond its group), inode flags xfs_repair rejects, a block two
// owners map (two files, or a third file on blocks two reflinked files
// share), and directories kept in their inodes whose parent is a file or
// whose entries name a free inode or the wrong file type. xfs_repair -n
// rejects each volume; the check names the damage, and a copy to a new file
// and a copy onto itself at the same size both refuse it before writing.
// Each base volume is the healthy twin: clean for xfs_repair and the check,
// and copied both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../framework/copy_refusal.h"
#include "../framework/fs_test_support.h"
#include "xfs_fixtures.h"

namespace {

std::string Db(const std::string& image, const std::string& commands) {
  return fstest::Run("xfs_db -r " + commands + " '" + image + "'").out;
}

// The number after `key` in xfs_db's answer to `commands`.
uint64_t WholeDbNumber(const std::string& image, const std::string& commands,
                       const std::string& key) {
  const std::string out = Db(image, commands);
  const size_t at = out.find(key);
  return at == std::string::npos ? ~uint64_t{0} : std::stoull(out.substr(at + key.size()));
}

uint64_t InodeOf(const std::string& image, const std::string& path) {
  return WholeDbNumber(image, "-c 'path " + path + "' -c inode", "current inode number is ");
}

uint64_t FirstBlockOf(const std::string& image, const std::string& path) {
  return WholeDbNumber(image, "-c 'path " + path + "' -c bmap", "startblock ");
}

class XfsWholeCheck : public ::testing::Test {
 public:
  // Volumes of version 4 and 5 with a file of one block, a file of three, a
  // directory kept in its inode holding one file, a symbolic link and a
  // pipe.
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    fstest::Run("printf 'one block' > '" + dir_->File("small") + "' && head -c 10000 " +
                "/dev/urandom > '" + dir_->File("three") + "'");
    const std::string proto = dir_->File("proto");
    fstest::Run("printf '%s\\n' /dev/null '0 0' 'd--755 0 0' 'file ---644 0 0 " +
                dir_->File("small") + "' 'dir d--755 0 0' 'inner ---644 0 0 " +
                dir_->File("small") + "' '$' 'file2 ---644 0 0 " + dir_->File("three") +
                "' 'link l--777 0 0 " + dir_->File("small") + "' 'fifo p--644 0 0' '$' > '" +
                proto + "'");
    for (int version : {4, 5}) {
      fstest::Run("truncate -s 300M '" + Base(version) + "' && mkfs.xfs -q -f -m " +
                  (version == 4 ? "crc=0" : "crc=1,bigtime=0") + " -p '" + proto + "' '" +
                  Base(version) + "'");
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Base(int version) { return dir_->File("base" + std::to_string(version)); }

 protected:
  void SetUp() override {
    if (!fstest::HaveTool("mkfs.xfs") || !fstest::HaveTool("xfs_db"))
      GTEST_SKIP() << "xfsprogs is not installed";
  }
  static fstest::ScratchDir* dir_;
};
fstest::ScratchDir* XfsWholeCheck::dir_ = nullptr;

TEST_F(XfsWholeCheck, DamageBeyondTheChecksumsIsRefusedByTheCheckAndEveryCopy) {
  std::string why;
  const std::string kernel = xfstest::KernelFlagsVolume(&why);
  const std::string v4 = Base(4), v5 = Base(5);
  const auto Number = [](uint64_t n) { return std::to_string(n); };
  // Numbers the damage needs, read from the healthy volumes.
  const uint64_t free4 = WholeDbNumber(v4, "-c 'agi 0' -c 'p freecount'", "freecount = ");
  const uint64_t dirInode5 = InodeOf(v5, "/dir");
  const char* kNode = "Node is corrupted.";
  const char* kInode = "I-node is corrupted.";
  const char* kDir = "Directory is corrupted.";
  const char* kBitmap = "Block bitmap is corrupted.";
  const struct {
    const char* what;
    const std::string& base;
    std::vector<std::string> commands;  // xfs_db -x commands
    const char* message;
  } kCases[] = {
      {"version 4: a free-block count beyond its group in the second AGF",
       v4,
       {"agf 1", "write freeblks 999999"},
       kNode},
      {"version 5: a free-block count short of the free extents",
       v5,
       {"agf 1", "write -d freeblks 19000"},
       kNode},
      {"version 4: one free inode too many in the AGI",
       v4,
       {"agi 0", "write freecount " + Number(free4 + 1)},
       kNode},
      {"version 4: the realtime bitmap's flag on the root directory",
       v4,
       {"inode 128", "write core.newrtbm 1"},
       kInode},
      {"version 5: the realtime bitmap's flag on the root directory",
       v5,
       {"inode 128", "write -d core.newrtbm 1"},
       kInode},
      {"version 4: a file's data on the block of another file",
       v4,
       {"path /file2", "write u.bmx[0].startblock " + Number(FirstBlockOf(v4, "/file"))},
       kBitmap},
      {"version 5: a file's data on the block of another file",
       v5,
       {"path /file2", "write -d u3.bmx[0].startblock " + Number(FirstBlockOf(v5, "/file"))},
       kBitmap},
      {"version 4: a directory in its inode whose parent is a file",
       v4,
       {"path /dir", "write u.sfdir3.hdr.parent.i4 " + Number(InodeOf(v4, "/file"))},
       kDir},
      {"version 5: a directory in its inode whose parent is a file",
       v5,
       {"path /dir", "write -d u3.sfdir3.hdr.parent.i4 " + Number(InodeOf(v5, "/file"))},
       kDir},
      {"version 5: an entry naming a free inode",
       v5,
       {"path /dir", "write -d u3.sfdir3.list[0].inumber.i4 " + Number(dirInode5 + 20)},
       kDir},
      {"version 4: an entry recording the file type of a directory for a file",
       v4,
       {"path /", "write u.sfdir3.list[0].filetype 2"},
       kDir},
      {"kernel-written: an extent size hint flag on a directory",
       kernel,
       {"path /hinted", "write -d core.extsz 1"},
       kInode},
      {"kernel-written: an extent size hint without its flag",
       kernel,
       {"path /d/f", "write -d core.extsize 16"},
       kInode},
      {"kernel-written: the reflink flag on a symbolic link",
       kernel,
       {"path /sl", "write -d v3.reflink 1"},
       kInode},
      // The third file lacks the reflink flag that data in a shared extent
      // needs: refused as its inode, before the count of owners.
      {"kernel-written: a third file on blocks two reflinked files share",
       kernel,
       {"path /d/f", "write -d u3.bmx[0].startblock " +
                         Number(kernel.empty() ? 0 : FirstBlockOf(kernel, "/big"))},
       kInode},
      {"kernel-written: a directory in its inode whose parent is a file",
       kernel,
       {"path /d/sub",
        "write -d u3.sfdir3.hdr.parent.i4 " + Number(kernel.empty() ? 0 : InodeOf(kernel, "/big"))},
       kDir},
  };
  for (const std::string& healthy : {v4, v5, kernel}) {
    if (healthy.empty()) continue;
    SCOPED_TRACE("healthy " + healthy);
    ASSERT_EQ(fstest::Run("xfs_repair -n '" + healthy + "'").exitCode, 0);
    const std::string image = dir_->File("healthy.img");
    fstest::Run("cp --sparse=always '" + healthy + "' '" + image + "'");
    fstest::ExpectEveryCopyPasses(image);
    EXPECT_EQ(fstest::Run("xfs_repair -n '" + image + ".new'").exitCode, 0);
    EXPECT_EQ(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0);
  }
  int skipped = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.base.empty()) {
      ++skipped;
      continue;
    }
    const std::string image = dir_->File("damaged.img");
    fstest::Run("cp --sparse=always '" + c.base + "' '" + image + "'");
    std::string commands;
    for (const std::string& command : c.commands) commands += " -c '" + command + "'";
    if (fstest::Run("xfs_db -x" + commands + " '" + image + "'").exitCode != 0) {
      ADD_FAILURE() << "xfs_db did not make the damage";
      continue;
    }
    EXPECT_NE(fstest::Run("xfs_repair -n '" + image + "'").exitCode, 0);
    fstest::ExpectEveryCopyRefuses(image, c.message);
  }
  if (skipped != 0) GTEST_SKIP() << skipped << " rows not run: " << why;
}

// A realtime file's extent size hint counts realtime extents, which no
// group bounds: xfs_repair takes a hint beyond half a group on such a file,
// and so must the check.
TEST_F(XfsWholeCheck, RealtimeFileMayHintBeyondHalfAGroup) {
  const std::string data = dir_->File("rt-data.img"), rt = dir_->File("rt-device.img");
  const std::string proto = dir_->File("rt-proto");
  fstest::Run("printf '%s\\n' /dev/null '0 0' 'd--755 0 0' 'f ---644 0 0 /dev/null' '$' > '" +
              proto + "'");
  ASSERT_EQ(fstest::Run("truncate -s 300M '" + data + "' && truncate -s 32M '" + rt +
                        "' && mkfs.xfs -q -f -m crc=1,bigtime=0,reflink=0 -d agcount=4 -r rtdev='" +
                        rt + "' -p '" + proto + "' '" + data + "'")
                .exitCode,
            0);
  const uint64_t half = WholeDbNumber(data, "-c sb -c 'p agblocks'", "agblocks = ") / 2;
  ASSERT_EQ(fstest::Run("xfs_db -x -c 'path /f' -c 'write -d core.realtime 1' -c 'write -d "
                        "core.extsize " +
                        std::to_string(4 * half) + "' -c 'write -d core.extsz 1' '" + data + "'")
                .exitCode,
            0);
  ASSERT_EQ(fstest::Run("xfs_repair -n -r '" + rt + "' '" + data + "'").exitCode, 0);
  fstest::RunResult r = fstest::FsProc("check " + data + " --full");
  EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
}

}  // namespace
