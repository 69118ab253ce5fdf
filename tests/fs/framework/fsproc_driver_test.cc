// The defaults of the ov_fsproc driver that decide what a person or a
// script is told: a command on a volume nothing recognises, the whole check
// as the default with the mode it ran, an in-place copy that keeps the
// volume where it is unless told otherwise, an image it cannot open named
// with the system's reason, and no file left behind by a failed run that
// created it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fs_test_support.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

TEST(FsprocCheck, UnrecognisedVolumeIsNotClean) {
  fstest::ScratchDir dir;
  const std::string zeros = dir.File("zeros.img");
  fstest::Run("truncate -s 8M '" + zeros + "'");
  const std::string noise = dir.File("noise.img");
  fstest::WriteRandomFile(noise, 8 * kMiB, 11);
  std::vector<std::string> images = {zeros, noise};
  if (fstest::HaveTool("mkfs.ext2")) {
    // An ext2 volume whose superblock magic lost one bit.
    const std::string ext = dir.File("ext2.img");
    fstest::Run("truncate -s 8M '" + ext + "' && mkfs.ext2 -q -F '" + ext + "'");
    EXPECT_EQ(fstest::FsProc("check " + ext).keys["verdict"], "clean");
    fstest::Run("printf '\\x52' | dd of='" + ext + "' bs=1 seek=1080 conv=notrunc status=none");
    images.push_back(ext);
  }
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    for (const char* mode : {"", " --quick", " --mode 2"}) {
      fstest::RunResult r = fstest::FsProc("check " + image + mode);
      EXPECT_EQ(r.exitCode, 1) << mode;
      EXPECT_EQ(r.keys["type"], "unknown") << mode;
      EXPECT_EQ(r.keys["verdict"], "unrecognised") << mode;
      EXPECT_EQ(r.keys["message"], "Invalid format.") << mode;
    }
  }
  // Every command that reads a file system says alike that it found none,
  // rather than a count of nothing or an internal error.
  for (const char* command : {"detect", "bitmap", "list", "hash", "label", "replay"}) {
    SCOPED_TRACE(command);
    fstest::RunResult r = fstest::FsProc(std::string(command) + " " + images.back());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["type"], "unknown");
    EXPECT_EQ(r.keys["verdict"], "unrecognised");
    EXPECT_EQ(r.keys["result"], "0x70005");
    EXPECT_EQ(r.keys.count("used_blocks"), 0u);
  }
}

TEST(FsprocCheck, WholeCheckUnlessAskedForTheQuickRead) {
  if (!fstest::HaveTool("mkfs.ext2")) GTEST_SKIP() << "mkfs.ext2 missing";
  fstest::ScratchDir dir;
  const std::string ext = dir.File("ext2.img");
  fstest::Run("truncate -s 8M '" + ext + "' && mkfs.ext2 -q -F '" + ext + "'");
  const struct {
    const char* options;
    const char* mode;
    int exitCode;
  } cases[] = {
      {"", "0", 0},
      {" --full", "0", 0},
      {" --quick", "1", 0},
      {" --mode 2", "2", 0},
      {" --mode 3", "3", 0},
      {" --quick --full", nullptr, 2},
      {" --quick --mode 0", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fstest::RunResult r = fstest::FsProc("check " + ext + c.options);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.mode != nullptr) {
      EXPECT_EQ(r.keys["mode"], c.mode);
      EXPECT_EQ(r.keys["verdict"], "clean");
    }
  }
}

TEST(FsprocCopy, InPlaceCopyKeepsTheSourceOffset) {
  fstest::ScratchDir dir;
  const std::string img = dir.File("disk.img");
  fstest::WriteRandomFile(img, 6 * kMiB, 12);
  const std::string head = fstest::Sha256(img, 0, kMiB);
  const std::string volume = fstest::Sha256(img, kMiB, 4 * kMiB);
  fstest::RunResult r = fstest::FsProc("copy " + img + " " + img +
                                       " --offset 1048576 --length 4194304 --size 4194304");
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(r.keys["offset"], "1048576");
  // What lies before the volume (a partition table) is untouched.
  EXPECT_EQ(fstest::Sha256(img, 0, kMiB), head);
  EXPECT_EQ(fstest::Sha256(img, kMiB, 4 * kMiB), volume);
  // An explicit destination offset still moves it.
  r = fstest::FsProc("copy " + img + " " + img +
                     " --offset 1048576 --length 4194304 --size 4194304 --dst-offset 2097152");
  EXPECT_EQ(r.keys["result"], "0x0");
  EXPECT_EQ(fstest::Sha256(img, 2 * kMiB, 4 * kMiB), volume);
}

TEST(FsprocOpen, AnImageThatCannotBeOpenedIsNamedWithTheReason) {
  fstest::ScratchDir dir;
  const std::string file = dir.File("plain.img");
  fstest::Run("truncate -s 1M '" + file + "'");
  const std::string locked = dir.File("locked.img");
  fstest::Run("truncate -s 1M '" + locked + "' && chmod 000 '" + locked + "'");
  const struct {
    const char* what;
    std::string command, path, reason;
  } cases[] = {
      {"a missing image", "check", dir.File("missing.img"), "No such file or directory"},
      {"a directory", "check", dir.File(""), "Is a directory"},
      {"a path through a file", "check", file + "/x", "Not a directory"},
      {"a sector copy into a directory", "copy --type raw " + file, dir.File(""), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fstest::RunResult r = fstest::FsProc(c.command + " '" + c.path + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["result"], "0x40007");
    EXPECT_EQ(r.keys["message"], c.path + ": " + c.reason);
  }
  // A file this user may not read (root reads everything: run as nobody).
  if (getuid() != 0 || !fstest::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  fstest::RunResult r = fstest::Run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                    std::string(OV_FSPROC) + " check '" + locked + "'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["result"], "0x40007");
  EXPECT_EQ(r.keys["message"], locked + ": Permission denied");
}

TEST(FsprocCopy, FailedRunsRemoveTheFileTheyCreated) {
  if (!fstest::HaveTool("mkfs.ext2") || !fstest::HaveTool("debugfs"))
    GTEST_SKIP() << "mkfs.ext2 or debugfs missing";
  fstest::ScratchDir dir;
  // A volume detection takes and the whole check refuses: the root's link
  // count is off.
  const std::string damaged = dir.File("damaged.img");
  fstest::Run("truncate -s 8M '" + damaged + "' && mkfs.ext2 -q -F '" + damaged +
              "' && debugfs -w -R 'sif <2> links_count 9' '" + damaged + "'");
  const std::string created = dir.File("new.img");
  fstest::RunResult r = fstest::FsProc("copy '" + damaged + "' '" + created + "' --size 8388608");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["result"], "0x70013");
  EXPECT_NE(access(created.c_str(), F_OK), 0) << "the refused copy left its new file";
  // A format that cannot fit its volume removes its new image as well.
  r = fstest::FsProc("format '" + created + "' --type ext2 --size 4096");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(access(created.c_str(), F_OK), 0) << "the failed format left its new file";
  // A file that was there before stays, whatever the run's end.
  fstest::Run("truncate -s 8M '" + created + "'");
  EXPECT_EQ(fstest::FsProc("copy '" + damaged + "' '" + created + "'").exitCode, 1);
  EXPECT_EQ(access(created.c_str(), F_OK), 0);
  // A copy that succeeds keeps it.
  fstest::Run("rm -f '" + created + "' && debugfs -w -R 'sif <2> links_count 3' '" + damaged + "'");
  r = fstest::FsProc("copy '" + damaged + "' '" + created + "' --size 8388608");
  EXPECT_EQ(r.keys["result"], "0x0") << r.out;
  EXPECT_EQ(access(created.c_str(), F_OK), 0);
}

// A success is flushed: each command that writes makes an fdatasync after
// its last write, so every disk the program wraps round the image passes
// the flush on.
TEST(FsprocFlush, WritingCommandsFlushAfterTheirLastWrite) {
  if (!fstest::HaveTool("strace") || !fstest::HaveTool("mkfs.ext2"))
    GTEST_SKIP() << "strace or mkfs.ext2 missing";
  fstest::ScratchDir dir;
  const std::string ext = dir.File("e2.img");
  fstest::Run("truncate -s 16M '" + ext + "' && mkfs.ext2 -q -F '" + ext + "'");
  const struct {
    const char* what;
    std::string args;
  } cases[] = {
      {"copy", "copy '" + ext + "' '" + dir.File("copy.img") + "'"},
      {"label", "label '" + ext + "' fresh"},
      {"format", "format '" + dir.File("fat.img") + "' --type fat16 --size 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = dir.File("trace");
    // The leak checker cannot run under ptrace.
    fstest::RunResult r = fstest::Run(
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
        "trace=pwrite64,fdatasync -o '" +
        trace + "' " + OV_FSPROC + " " + c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::istringstream lines(fstest::Run("cat '" + trace + "'").out);
    int index = 0, lastWrite = -1, lastSync = -1;
    for (std::string line; std::getline(lines, line); ++index) {
      if (line.find("pwrite64(") != std::string::npos) lastWrite = index;
      if (line.find("fdatasync(") != std::string::npos) lastSync = index;
    }
    EXPECT_GE(lastWrite, 0) << "nothing written";
    EXPECT_GT(lastSync, lastWrite) << "no fdatasync after the last write";
  }
}

// A file of the command line that cannot be made, read or written is named
// with the system's reason, as a failure (exit 1), without the usage text.
TEST(FsprocFiles, FilesThatCannotBeMadeOrReadAreNamedWithTheReason) {
  if (!fstest::HaveTool("mkfs.ext2")) GTEST_SKIP() << "mkfs.ext2 missing";
  fstest::ScratchDir dir;
  const std::string ext = dir.File("e2.img");
  fstest::Run("truncate -s 8M '" + ext + "' && mkfs.ext2 -q -F '" + ext + "'");
  const std::string missing = dir.File("missing/out.img"), folder = dir.File("");
  const std::string through = ext + "/out.img";
  const struct {
    std::string args, result, path, reason;
  } cases[] = {
      {"copy '" + ext + "' '" + missing + "'", "0x4000A", missing, "No such file or directory"},
      {"copy '" + ext + "' '" + through + "'", "0x4000A", through, "Not a directory"},
      {"format '" + missing + "' --type ext2 --size 8388608", "0x4000A", missing,
       "No such file or directory"},
      {"list '" + ext + "' --out '" + missing + "'", "0x40003", missing,
       "No such file or directory"},
      {"list '" + ext + "' --filter-out '" + folder + "'", "0x40003", folder, "Is a directory"},
      {"bitmap '" + ext + "' --out '" + folder + "'", "0x40003", folder, "Is a directory"},
      {"hash '" + ext + "' --out '" + missing + "'", "0x40003", missing,
       "No such file or directory"},
      {"list '" + ext + "' --select '" + missing + "'", "0x40001", missing,
       "No such file or directory"},
      {"hash '" + ext + "' --previous '" + missing + "'", "0x40001", missing,
       "No such file or directory"},
      {"fixup '" + ext + "' --keep '" + missing + "'", "0x40001", missing,
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    fstest::RunResult r = fstest::Run("{ " + std::string(OV_FSPROC) + " " + c.args + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["result"], c.result) << r.out;
    EXPECT_EQ(r.keys["message"], c.path + ": " + c.reason) << r.out;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
  }
  EXPECT_NE(access(dir.File("missing").c_str(), F_OK), 0);
}

// A copy or format that fills the file system holding its destination says
// so, and what became of the destination: a new file is removed, one that
// stood there stays (and is inconsistent).
TEST(FsprocFiles, FullFileSystemOfTheDestinationIsSaid) {
  if (!fstest::HaveTool("mkfs.ext2")) GTEST_SKIP() << "mkfs.ext2 missing";
  fstest::ScratchDir dir;
  const std::string files = dir.File("files"), ext = dir.File("e2.img");
  fstest::Run("mkdir '" + files + "' && head -c 2000000 /dev/urandom > '" + files +
              "/data' && truncate -s 16M '" + ext + "' && mkfs.ext2 -q -F -d '" + files + "' '" +
              ext + "'");
  const std::string small = dir.File("small");
  const fstest::SmallTmpfs tmpfs(small);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here";
  const std::string out = small + "/out.img";
  const std::string full = ": the file system that holds it is full (No space left on device)";
  for (const std::string& args :
       {"copy '" + ext + "' '" + out + "'", "format '" + out + "' --type ext2 --size 16777216"}) {
    SCOPED_TRACE(args);
    fstest::RunResult r = fstest::FsProc(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["message"], out + full + "; the new file was removed.") << r.out;
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  fstest::Run("truncate -s 16M '" + out + "'");
  fstest::RunResult r = fstest::FsProc("copy '" + ext + "' '" + out + "'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"], out + full +
                                   ". The resize stopped after writing had begun: the "
                                   "destination volume is inconsistent.")
      << r.out;
  EXPECT_EQ(access(out.c_str(), F_OK), 0);
}

// A file system whose processor offers no listing or hash says so, not an
// internal error.
TEST(FsprocList, FileSystemsWithoutAListingSaySo) {
  fstest::ScratchDir dir;
  const struct {
    const char* type;
    const char* tool;
    const char* make;
  } cases[] = {
      {"swap", "mkswap", "truncate -s 8M IMG && mkswap IMG"},
      {"xfs", "mkfs.xfs", "truncate -s 300M IMG && mkfs.xfs -q -m bigtime=0 IMG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (!fstest::HaveTool(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/test installs it)";
      continue;
    }
    const std::string image = dir.File(std::string(c.type) + ".img");
    fstest::Run("PATH=$PATH:/usr/sbin:/sbin; " + fstest::OnImage(c.make, image));
    for (const char* command : {"list", "hash"}) {
      fstest::RunResult r = fstest::FsProc(std::string(command) + " " + image);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.keys["type"], c.type);
      EXPECT_EQ(r.keys["result"], "0x70010");
      EXPECT_EQ(r.keys["message"],
                std::string(std::string(command) == "list" ? "Listing" : "Hashing") +
                    " is not offered for " + c.type + " volumes.");
    }
  }
}

// A label longer than the file system keeps is refused, naming the type's
// limit, and the volume keeps its label; one of just that length is taken
// and printed as the volume holds it.
TEST(FsprocLabel, LabelIsTakenWholeOrRefused) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  const struct {
    const char* type;
    const char* make;
    const char* reader;
    size_t kept;
  } cases[] = {
      {"ext4", "mkfs.ext4 -q -F -O ^metadata_csum -L before IMG 8M", "e2label", 16},
      {"fat16", "truncate -s 16M IMG && mkfs.fat -F 16 -n BEFORE IMG", "fatlabel", 11},
  };
  fstest::ScratchDir dir;
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789WXYZ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = dir.File(std::string(c.type) + ".img");
    ASSERT_EQ(fstest::Run(sbin + fstest::OnImage(c.make, image)).exitCode, 0);
    const std::string before = fstest::Run(sbin + c.reader + " '" + image + "'").out;
    fstest::RunResult r = fstest::FsProc("label " + image + " " + forty.substr(0, c.kept + 1));
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(fstest::Run(sbin + c.reader + " '" + image + "'").out, before);
    r = fstest::FsProc("label " + image + " " + forty.substr(0, c.kept));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.keys["label"], forty.substr(0, c.kept));
    EXPECT_EQ(fstest::Run(sbin + c.reader + " '" + image + "'").out,
              forty.substr(0, c.kept) + "\n");
  }
}

// A FAT label is ASCII without the characters a short name may not hold:
// fsck.fat calls a label of other bytes invalid, fatlabel will not write
// one and blkid shows such bytes raw where fatlabel reads code page 850.
// A label taken is read alike by fatlabel, blkid and ov_fsproc's own label
// and list, with fsck.fat content; one refused is a usage error that
// leaves the volume as it was.
TEST(FsprocLabel, FatLabelReadsAlikeEverywhere) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  fstest::ScratchDir dir;
  const std::string image = dir.File("fat.img");
  ASSERT_EQ(fstest::Run(sbin + "truncate -s 16M '" + image + "' && mkfs.fat -F 16 -n BEFORE '" +
                        image + "' >/dev/null && mkdir '" + dir.File("d") + "'")
                .exitCode,
            0);
  const struct {
    std::string label;
    bool taken;
  } cases[] = {
      {"My disk-1!", true}, {"lower case", true}, {"A", true},    {"CAFÉ", false},
      {"ÀÉÎÕÜ", false},     {"A+B", false},       {"A.B", false}, {" AB", false},
  };
  std::string held = "BEFORE";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t bytes = fstest::FileBytes(image);
    const std::string before = fstest::Sha256(image, 0, bytes);
    fstest::RunResult r = fstest::FsProc("label '" + image + "' '" + c.label + "'");
    EXPECT_EQ(r.exitCode, c.taken ? 0 : 2) << r.out;
    if (c.taken) {
      held = c.label;
      EXPECT_EQ(r.keys["label"], held);
    } else {
      EXPECT_EQ(fstest::Sha256(image, 0, bytes), before);
    }
    EXPECT_EQ(fstest::Run(sbin + "fatlabel '" + image + "'").out, held + "\n");
    EXPECT_EQ(fstest::Run(sbin + "blkid -p -s LABEL -o value '" + image + "'").out, held + "\n");
    EXPECT_EQ(fstest::FsProc("label '" + image + "'").keys["label"], held);
    // The label's root entry is no file.
    r = fstest::FsProc("list '" + image + "'");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("path="), std::string::npos) << r.out;
    const fstest::RunResult checked = fstest::Run(sbin + "fsck.fat -n '" + image + "' 2>&1");
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
  }
}

// label --dirty marks the volume as its native checker reads a volume that
// needs checking (e2fsck checks one "not cleanly unmounted" without -f,
// fsck.fat finds the dirty bit, ntfsinfo the DIRTY volume flag); with a new
// label both are written. A file system whose processor keeps no such flag
// says so and is left as it was, with or without a new label.
TEST(FsprocLabel, DirtyMarksTheVolumeForItsChecker) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  const struct {
    const char* type;
    const char* make;
    const char* judge;  // the native tool's view of the volume, stdout and stderr
    const char* clean;  // what it says before
    const char* dirty;  // and after
    const char* label;  // a new label given with --dirty, or null
  } marked[] = {
      {"ext2", "mkfs.ext2 -q -F IMG 8M", "e2fsck -n IMG", "clean,", "was not cleanly unmounted",
       nullptr},
      {"ext3", "mkfs.ext3 -q -F IMG 8M", "e2fsck -n IMG", "clean,", "was not cleanly unmounted",
       nullptr},
      {"ext4", "mkfs.ext4 -q -F -O ^metadata_csum IMG 8M", "e2fsck -n IMG", "clean,",
       "was not cleanly unmounted", nullptr},
      {"ext4", "mkfs.ext4 -q -F -O ^metadata_csum IMG 8M", "e2fsck -n IMG; e2label IMG", "clean,",
       "was not cleanly unmounted", "NEWL"},
      {"fat12", "truncate -s 8M IMG && mkfs.fat -F 12 IMG", "fsck.fat -n IMG", "0 files",
       "Dirty bit is set", nullptr},
      {"fat16", "truncate -s 16M IMG && mkfs.fat -F 16 IMG", "fsck.fat -n IMG", "0 files",
       "Dirty bit is set", nullptr},
      {"fat32", "truncate -s 40M IMG && mkfs.fat -F 32 IMG", "fsck.fat -n IMG; fatlabel IMG",
       "0 files", "Dirty bit is set", "NEWL"},
      {"ntfs", "truncate -s 16M IMG && mkntfs -q -F -Q IMG", "ntfsinfo -f -m IMG",
       "Volume Flags: 0x0000", "Volume Flags: 0x0001 DIRTY", nullptr},
  };
  fstest::ScratchDir dir;
  for (const auto& c : marked) {
    SCOPED_TRACE(std::string(c.type) + (c.label ? " with a label" : ""));
    const std::string image = dir.File(std::string(c.type) + ".img");
    ASSERT_EQ(fstest::Run(sbin + "rm -f '" + image + "'; " + fstest::OnImage(c.make, image) +
                          " >/dev/null")
                  .exitCode,
              0);
    const std::string judge = sbin + "{ " + fstest::OnImage(c.judge, image) + "; } 2>&1";
    const std::string before = fstest::Run(judge).out;
    ASSERT_NE(before.find(c.clean), std::string::npos) << before;
    fstest::RunResult r = fstest::FsProc("label '" + image + "' " +
                                         (c.label ? std::string(c.label) + " " : "") + "--dirty");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    const std::string after = fstest::Run(judge).out;
    EXPECT_NE(after.find(c.dirty), std::string::npos) << after;
    if (c.label) {
      EXPECT_NE(after.find(std::string(c.label) + "\n"), std::string::npos) << after;
    }
  }
  const struct {
    const char* type;
    const char* make;
  } refused[] = {
      {"xfs", "truncate -s 300M IMG && mkfs.xfs -q -m bigtime=0 IMG"},
      {"jfs", "truncate -s 32M IMG && mkfs.jfs -q IMG"},
      {"reiserfs", "truncate -s 64M IMG && mkfs.reiserfs -q -f IMG"},
      {"exfat", "truncate -s 16M IMG && mkfs.exfat IMG"},
      {"swap", "truncate -s 8M IMG && mkswap IMG"},
  };
  for (const auto& c : refused) {
    const std::string image = dir.File(std::string(c.type) + ".img");
    ASSERT_EQ(fstest::Run(sbin + fstest::OnImage(c.make, image) + " >/dev/null 2>&1").exitCode, 0)
        << c.type;
    const uint64_t bytes = fstest::FileBytes(image);
    const std::string sha = fstest::Sha256(image, 0, bytes);
    for (const char* args : {" --dirty", " NEWL --dirty"}) {
      SCOPED_TRACE(std::string(c.type) + args);
      fstest::RunResult r = fstest::FsProc("label '" + image + "'" + args);
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.keys["result"], "0x70010") << r.out;
      EXPECT_EQ(
          r.keys["message"],
          std::string("Marking the volume for a check is not offered for ") + c.type + " volumes.");
      EXPECT_EQ(r.keys.count("modified"), 0u) << r.out;
    }
    EXPECT_EQ(fstest::Sha256(image, 0, bytes), sha) << c.type;
  }
}

// On a block device the kernel's logical sector size is taken: volumes
// that Debian's tools made on a loop device of 4096- or 2048-byte sectors
// are found and handled without --sector-size, and a size given against the
// device's is refused.
TEST(FsprocDevices, TheKernelsSectorSizeIsTaken) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  for (const char* tool : {"mkfs.fat", "fsck.fat", "mkntfs", "ntfsfix"}) {
    if (!fstest::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  for (const char* ss : {"4096", "2048"}) {
    SCOPED_TRACE(std::string("sectors of ") + ss);
    fstest::ScratchDir dir;
    const std::string backing = dir.File("device.img");
    fstest::Run("truncate -s 64M '" + backing + "'");
    const fstest::RunResult loop =
        fstest::Run(sbin + "losetup -f --show -b " + ss + " '" + backing + "'");
    if (loop.exitCode != 0 || loop.out.empty())
      GTEST_SKIP() << "losetup refused a loop device of " << ss << "-byte sectors";
    struct Detach {
      std::string device;
      ~Detach() { fstest::Run("losetup -d '" + device + "'"); }
    } detach{loop.out.substr(0, loop.out.find('\n'))};
    const std::string& device = detach.device;

    const fstest::RunResult made = fstest::Run(sbin + "mkfs.fat -F 16 " + device + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    fstest::RunResult r = fstest::FsProc("detect " + device);
    EXPECT_EQ(r.keys["type"], "fat16") << r.out;
    EXPECT_EQ(r.keys["sector_size"], ss);
    EXPECT_EQ(fstest::FsProc("check " + device).keys["verdict"], "clean");
    // A copy into an image keeps the device's sectors.
    const std::string copy = dir.File("copy.img");
    r = fstest::FsProc("copy " + device + " '" + copy + "' --size 134217728");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    const fstest::RunResult fsck = fstest::Run(sbin + "fsck.fat -n '" + copy + "' 2>&1");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    EXPECT_EQ(fstest::FsProc("check '" + copy + "' --sector-size " + ss).keys["verdict"], "clean");
    // A size that contradicts the device's is a usage error.
    EXPECT_EQ(fstest::FsProc("detect " + device + " --sector-size 512").exitCode, 2);

    // NTFS: made by mkntfs on the device and read, and formatted by ov_fsproc
    // and judged by ntfsfix.
    ASSERT_EQ(fstest::Run(sbin + "mkntfs -q -F -Q " + device).exitCode, 0);
    r = fstest::FsProc("check " + device);
    EXPECT_EQ(r.keys["type"], "ntfs") << r.out;
    EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
    fstest::Run("dd if=/dev/zero of=" + device + " bs=1M count=1 status=none");
    r = fstest::FsProc("format " + device + " --type ntfs");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    const fstest::RunResult ntfsfix = fstest::Run(sbin + "ntfsfix -n " + device + " 2>&1");
    EXPECT_EQ(ntfsfix.exitCode, 0) << ntfsfix.out;
    EXPECT_EQ(fstest::FsProc("detect " + device).keys["sector_size"], ss);
  }
}

// Sectors of 1024 and 2048 bytes: the file systems whose formats allow them
// are formatted there in a form their native checkers accept.
TEST(FsprocDevices, FormatsOnSectorsOf1024And2048Bytes) {
  const std::string sbin = "PATH=$PATH:/usr/sbin:/sbin; ";
  const struct {
    const char* type;
    const char* size;
    const char* checker;
  } cases[] = {
      {"fat16", "67108864", "fsck.fat -n"},
      {"ntfs", "67108864", "ntfsfix -n"},
      {"exfat", "67108864", "fsck.exfat -n"},
      {"ext2", "67108864", "e2fsck -fn"},
  };
  fstest::ScratchDir dir;
  for (const char* ss : {"1024", "2048"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " on sectors of " + ss);
      const std::string image = dir.File(std::string(c.type) + ss + ".img");
      fstest::RunResult r = fstest::FsProc("format '" + image + "' --type " + c.type + " --size " +
                                           c.size + " --sector-size " + ss);
      EXPECT_EQ(r.keys["result"], "0x0") << r.out;
      const fstest::RunResult check = fstest::Run(sbin + c.checker + " '" + image + "' 2>&1");
      EXPECT_EQ(check.exitCode, 0) << check.out;
      r = fstest::FsProc("detect '" + image + "' --sector-size " + ss);
      EXPECT_EQ(r.keys["type"], c.type);
      EXPECT_EQ(r.keys["sector_size"], ss);
    }
  }
}

// A cluster smaller than a sector (or not a whole number of sectors) would
// reach the processor as 0 sectors, its "choose for me": it is refused as a
// usage error before anything is made.
TEST(FsprocOptions, ClusterThatIsNoWholeNumberOfSectorsIsRefused) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("j.img");
  fstest::RunResult r = fstest::FsProc(
      "format '" + image + "' --type jfs --size 67108864 --sector-size 4096 --cluster 1024");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(access(image.c_str(), F_OK), 0) << "the refused format left its image";
  r = fstest::FsProc("format '" + image + "' --type jfs --size 67108864 --sector-size 4096");
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  const std::string copy = dir.File("c.img");
  r = fstest::FsProc("copy '" + image + "' '" + copy + "' --sector-size 4096 --cluster 6144");
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(access(copy.c_str(), F_OK), 0) << "the refused copy left its destination";
}

}  // namespace
