// Every request that writes to a volume checks it whole before its first
// write (and before a file filter narrows what it reads), as copies do: a
// new label, the dirty flag (alone and with a label) and the fix-up after a
// restore refuse a volume the check refuses, leaving every byte of it as it
// was, and go on with its healthy twin. The volume: a FAT16 volume of
// 4-sector clusters made by mkfs.fat, with files in /d copied by mcopy, and
// the first byte of a file's entry in the middle of /d zeroed (fsck.fat
// reads on past it and names the file's clusters lost; the check refuses
// it).
#include <gtest/gtest.h>

#include <string>

#include "damaged_volume.h"
#include "fs_test_support.h"

namespace {

const char kTools[] = "PATH=$PATH:/usr/sbin:/sbin; export MTOOLS_SKIP_CHECK=1; ";

void MakeVolume(const std::string& image) {
  ASSERT_EQ(
      fstest::Run(std::string(kTools) + "set -e; d=$(mktemp -d); truncate -s 16M '" + image +
                  "'; mkfs.fat -F 16 -s 4 -n OLDLBL '" + image + "' >/dev/null; mmd -i '" + image +
                  "' ::/d; for i in 1 2 3 4 5 6; do printf 'content %d\\n' $i > $d/x; "
                  "mcopy -i '" +
                  image + "' $d/x ::/d/FILE$i.TXT; done; rm -rf $d")
          .exitCode,
      0);
}

int FsckFat(const std::string& image) {
  return fstest::Run(std::string(kTools) + "fsck.fat -n '" + image + "'").exitCode;
}

// The byte offset of the short entry FILE3.TXT in `image`.
uint64_t EntryOfFile3(const std::string& image) {
  const fstest::RunResult r =
      fstest::Run("grep -obUaP 'FILE3   TXT\\x20' '" + image + "' | head -1 | cut -d: -f1");
  return r.out.empty() ? 0 : std::stoull(r.out);
}

TEST(WriteCheck, EveryRequestWritingTheVolumeRefusesWhatTheCheckRefuses) {
  fstest::ScratchDir dir;
  const std::string damaged = dir.File("damaged.img");
  MakeVolume(damaged);
  const uint64_t entry = EntryOfFile3(damaged);
  ASSERT_NE(entry, 0u);
  fstest::Patch(damaged, entry, {0});
  EXPECT_NE(FsckFat(damaged), 0);
  EXPECT_EQ(fstest::FsProc("check " + damaged).keys["verdict"], "errors");
  fstest::ExpectEveryWriteToItRefuses(damaged, "Directory is corrupted.");
}

TEST(WriteCheck, EveryRequestWritingTheVolumeGoesOnWithAHealthyVolume) {
  fstest::ScratchDir dir;
  const std::string keep = dir.File("keep");
  fstest::Run(": > '" + keep + "'");
  const struct {
    const char* what;
    std::string args;     // after the image
    const char* label;    // the label read back
    bool checkerAccepts;  // fsck.fat -n accepts the volume afterwards
  } kRequests[] = {
      {"label", "NEWLBL", "NEWLBL", true},
      {"dirty flag", "--dirty", "OLDLBL", false},  // fsck.fat names the flag
      {"label and dirty flag", "NEWLBL --dirty", "NEWLBL", false},
      {"fix-up", "--keep '" + keep + "'", "OLDLBL", true},
  };
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("healthy.img");
    fstest::Run("rm -f '" + image + "'");
    MakeVolume(image);
    const std::string command = std::string(c.what) == "fix-up" ? "fixup " : "label ";
    const fstest::RunResult r = fstest::FsProc(command + image + " " + c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(fstest::FsProc("label " + image + " --mode 1").keys["label"], c.label);
    EXPECT_EQ(FsckFat(image) == 0, c.checkerAccepts);
  }
}

// A request with a file filter passes the same whole check first: a
// filtered processor reads only what the kept files need (ext then counts
// no links, reads no inode bitmap and trusts the groups' counts), and with
// the filter set before the check a copy and a fix-up through the filter a
// listing wrote went on over the damage below, which e2fsck names. An ext3
// volume made by mkfs.ext3 -d; its listing's filter keeps every file; each
// damage made by debugfs -w. Its healthy twin is copied and fixed up
// through the same filter into volumes e2fsck accepts.
TEST(WriteCheck, FilteredRequestsAreCheckedWholeFirst) {
  fstest::ScratchDir dir;
  const std::string healthy = dir.File("healthy.img");
  const std::string filter = dir.File("all.flt");
  ASSERT_EQ(fstest::Run("PATH=$PATH:/usr/sbin:/sbin; set -e; t='" + dir.File("tree") +
                        "'; mkdir -p $t/d; for i in 1 2 3 4 5; do head -c $((i * 5000)) "
                        "/dev/urandom > $t/d/f$i; done; truncate -s 16M '" +
                        healthy + "'; mkfs.ext3 -q -d $t '" + healthy + "'")
                .exitCode,
            0);
  ASSERT_EQ(fstest::FsProc("list " + healthy + " --filter-out " + filter).keys["result"], "0x0");
  const auto E2fsck = [](const std::string& image) {
    return fstest::Run("PATH=$PATH:/usr/sbin:/sbin; e2fsck -fn '" + image + "'").exitCode;
  };
  ASSERT_EQ(E2fsck(healthy), 0);
  const std::string block =
      fstest::Run("PATH=$PATH:/usr/sbin:/sbin; debugfs -R 'bmap /d/f1 0' '" + healthy + "'").out;
  const struct {
    const char* what;
    std::string debugfs;
    const char* message;
  } kCases[] = {
      {"a file's link count", "sif /d/f3 links_count 3", "Inconsistent link count."},
      {"a group's free block count", "set_bg 0 free_blocks_count 5",
       "The group descriptor is corrupted."},
      {"a file's block marked free", "freeb " + block.substr(0, block.find('\n')),
       "Block bitmap is corrupted."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = dir.File("damaged.img");
    if (fstest::Run("cp --sparse=always '" + healthy + "' '" + damaged +
                    "' && PATH=$PATH:/usr/sbin:/sbin debugfs -w -R '" + c.debugfs + "' '" +
                    damaged + "'")
            .exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    EXPECT_NE(E2fsck(damaged), 0);
    const std::string before = fstest::Sha256(damaged, 0, fstest::FileBytes(damaged));
    const std::string copy = dir.File("copy.img");
    fstest::Run("rm -f '" + copy + "'");
    for (const std::string& request : {"copy " + damaged + " " + copy + " --keep " + filter,
                                       "fixup " + damaged + " --keep " + filter}) {
      SCOPED_TRACE(request);
      fstest::RunResult refused = fstest::FsProc(request);
      EXPECT_NE(refused.exitCode, 0) << refused.out;
      EXPECT_EQ(refused.keys["message"], c.message);
    }
    EXPECT_NE(fstest::Run("test -e '" + copy + "'").exitCode, 0);
    EXPECT_EQ(fstest::Sha256(damaged, 0, fstest::FileBytes(damaged)), before);
    // The same requests with an empty filter, and the others that write.
    fstest::ExpectEveryWriteToItRefuses(damaged, c.message);
  }

  const std::string copy = dir.File("healthy-copy.img");
  fstest::RunResult copied = fstest::FsProc("copy " + healthy + " " + copy + " --keep " + filter);
  EXPECT_EQ(copied.keys["result"], "0x0") << copied.out;
  EXPECT_EQ(E2fsck(copy), 0);
  fstest::RunResult fixed = fstest::FsProc("fixup " + healthy + " --keep " + filter);
  EXPECT_EQ(fixed.keys["result"], "0x0") << fixed.out;
  EXPECT_EQ(E2fsck(healthy), 0);
}

}  // namespace
