// Every request that writes to a volume checks it whole before its first
// write, as copies do: a new label, the dirty flag (alone and with a label)
// and the fix-up after a restore refuse a volume the check refuses, leaving
// every byte of it as it was, and go on with its healthy twin. The volume:
// a FAT16 volume of 4-sector clusters made by mkfs.fat, with files in /d
// copied by mcopy, and the first byte of a file's entry in the middle of /d
// zeroed (fsck.fat reads on past it and names the file's clusters lost; the
// check refuses it).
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

}  // namespace
