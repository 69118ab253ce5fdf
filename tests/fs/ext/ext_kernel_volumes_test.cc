// Volumes the Linux driver wrote, through a loop mount: indexed
// directories, fallocated (uninitialised) extents, attribute blocks, sparse
// files, links; a copy of the image taken while it was still mounted, with
// transactions, revoke records and an orphan pending in its journal; and a
// filtered copy. Each is checked, copied into larger and smaller images and
// judged by e2fsck -fn, with every file's md5 read back with debugfs. Where
// the kernel refuses the mount the tests skip with its reason; images made
// by mke2fs and debugfs cover the same paths in the other ext tests.
#include <functional>
#include <sstream>

#include "ext_test_support.h"
#include "support/case_name.h"

namespace {

using exttest::LoopMount;

// Files the kernel lays out itself: a directory large enough to be indexed,
// a fallocated file (uninitialised extents on ext4; refused elsewhere), a
// sparse file, an attribute too large for the inode, links.
void Populate(const std::string& m) {
  const std::string q = "'" + m + "'";
  fstest::Run("mkdir " + q + "/many " + q + "/keep && cd " + q +
              "/many && seq 1 600 | sed 's/^/entry_with_a_long_name_/' | xargs touch");
  fstest::Run("head -c 3000000 /dev/urandom > " + q + "/big && head -c 70000 /dev/urandom > " + q +
              "/keep/a && echo b > " + q + "/keep/b && ln " + q + "/keep/b " + q +
              "/keep/b.link && ln -s ../big " + q + "/keep/sym");
  fstest::Run("fallocate -l 1048576 " + q + "/falloc; dd if=/dev/urandom of=" + q +
              "/sparse bs=4096 count=3 seek=200 status=none");
  fstest::Run("setfattr -n user.big -v \"$(head -c 600 /dev/zero | tr '\\0' v)\" " + q +
              "/keep/a && setfattr -n user.small -v x " + q + "/keep/b");
}

struct KernelCase {
  const char* name;
  const char* mkfs;  // mke2fs options
  const char* size;  // mke2fs size
  uint64_t shrunk, grown;
};

const KernelCase kKernelCases[] = {
    {"ext2", "-t ext2 -b 1024", "32M", 24 << 20, 64 << 20},
    {"ext3", "-t ext3 -b 1024", "32M", 24 << 20, 64 << 20},
    {"ext4", "-t ext4 -O ^metadata_csum", "64M", 48 << 20, 128 << 20},
};

class ExtKernelVolume : public ::testing::TestWithParam<KernelCase> {
 protected:
  // Makes the volume, mounts it, populates it and runs `more` on the mount
  // point before it is unmounted; false with the reason when the kernel
  // refuses the mount.
  bool MakeKernelVolume(const std::string& img, std::string* reason,
                        const std::function<void(const std::string&)>& more = {}) {
    const KernelCase& c = GetParam();
    if (!exttest::MakeImage(img, c.mkfs, "", c.size)) {
      *reason = "mke2fs failed";
      return false;
    }
    LoopMount m(img, dir_.File("mnt"));
    *reason = m.reason();
    if (!m.mounted()) return false;
    Populate(dir_.File("mnt"));
    if (more) more(dir_.File("mnt"));
    return true;
  }
  // Copies `src` into new images of both sizes; each passes e2fsck with
  // `contents`.
  void ExpectCopies(const std::string& src, const std::string& contents) {
    for (uint64_t bytes : {GetParam().shrunk, GetParam().grown})
      exttest::ExpectCopyHolds(src, dir_.File("copy.img"), bytes, contents, dir_.File(""));
  }
  fstest::ScratchDir dir_;
};

TEST_P(ExtKernelVolume, WrittenByTheKernelIsCheckedAndCopied) {
  const std::string img = dir_.File("k.img");
  std::string reason;
  if (!MakeKernelVolume(img, &reason)) GTEST_SKIP() << reason;
  ASSERT_TRUE(exttest::E2fsckClean(img));
  ASSERT_NE(fstest::Run("debugfs -R 'htree /many' '" + img + "'").out.find("Root node"),
            std::string::npos);
  fstest::RunResult check = fstest::FsProc("check --full '" + img + "'");
  ASSERT_EQ(check.keys["verdict"], "clean") << check.out;
  ExpectCopies(img, exttest::Contents(img, dir_.File("")));
}

// The image copied while the volume is mounted: what the kernel committed
// lies in the journal (with revoke records for the blocks of a deleted
// directory), and an unlinked file still open is on the orphan chain. The
// reference is what e2fsck makes of that image.
class ExtKernelJournal : public ExtKernelVolume {};

TEST_P(ExtKernelJournal, CopyTakenWhileMountedCarriesTheJournal) {
  const std::string img = dir_.File("k.img"), snap = dir_.File("snap.img");
  std::string reason;
  const bool made = MakeKernelVolume(img, &reason, [&](const std::string& mnt) {
    const std::string q = "'" + mnt + "'";
    // Directory blocks are journalled: freeing them later leaves revoke
    // records.
    fstest::Run("mkdir " + q + "/gone && cd " + q +
                "/gone && seq 1 300 | sed 's/^/a_name_long_enough_/' | xargs touch && sync");
    // Held open by a background reader while it is unlinked: an orphan.
    fstest::Run("head -c 20000 /dev/urandom > " + q + "/open && (exec 7<" + q + "/open; rm " + q +
                "/open; rm " + q + "/big; rm -r " + q + "/gone; head -c 500000 /dev/urandom > " +
                q + "/new; sync; cp --sparse=always '" + img + "' '" + snap + "')");
  });
  if (!made) GTEST_SKIP() << reason;
  const std::string header = fstest::Run("dumpe2fs -h '" + snap + "'").out;
  ASSERT_NE(header.find("needs_recovery"), std::string::npos) << header;
  EXPECT_NE(header.find("First orphan inode"), std::string::npos);
  EXPECT_NE(fstest::Run("debugfs -R logdump '" + snap + "'").out.find("revoke"), std::string::npos);
  const std::string reference = dir_.File("reference.img");
  fstest::Run("cp '" + snap + "' '" + reference + "' && e2fsck -fy '" + reference + "'");
  ASSERT_TRUE(exttest::E2fsckClean(reference));
  const std::string contents = exttest::Contents(reference, dir_.File(""));
  ASSERT_NE(contents.find("./new"), std::string::npos);
  ASSERT_EQ(contents.find("./big"), std::string::npos);
  fstest::RunResult check = fstest::FsProc("check --full '" + snap + "'");
  EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
  ExpectCopies(snap, contents);
}

// A filtered copy keeps the selected directory whole and nothing else.
TEST_P(ExtKernelVolume, FilteredCopyKeepsTheSelection) {
  const KernelCase& c = GetParam();
  const std::string img = dir_.File("k.img");
  std::string reason;
  if (!MakeKernelVolume(img, &reason)) GTEST_SKIP() << reason;
  std::string kept;
  std::istringstream all(exttest::Contents(img, dir_.File("")));
  for (std::string line; std::getline(all, line);)
    if (line.find("./keep/") != std::string::npos) kept += line + "\n";
  ASSERT_FALSE(kept.empty());
  fstest::Run("echo /keep > '" + dir_.File("select") + "'");
  ASSERT_EQ(fstest::FsProc("list '" + img + "' --select '" + dir_.File("select") +
                           "' --filter-out '" + dir_.File("filter") + "'")
                .exitCode,
            0);
  const std::string dst = dir_.File("copy.img");
  fstest::Run("truncate -s " + std::to_string(c.shrunk) + " '" + dst + "'");
  fstest::RunResult r =
      fstest::FsProc("copy '" + img + "' '" + dst + "' --size " + std::to_string(c.shrunk) +
                     " --keep '" + dir_.File("filter") + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(exttest::E2fsckClean(dst)) << fstest::Run("e2fsck -fn '" + dst + "' 2>&1").out;
  EXPECT_EQ(exttest::Contents(dst, dir_.File("")), kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtKernelVolume, ::testing::ValuesIn(kKernelCases),
                         TestSupport::CaseName());
// ext3 and ext4: the volumes with a journal.
INSTANTIATE_TEST_SUITE_P(Cases, ExtKernelJournal,
                         ::testing::ValuesIn(kKernelCases + 1, kKernelCases + 3),
                         TestSupport::CaseName());

}  // namespace
