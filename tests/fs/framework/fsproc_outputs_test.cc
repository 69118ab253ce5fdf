// The files ov_fsproc writes beside a volume (bitmaps, filters, digests)
// and the images it creates: an output that is one of the command's inputs
// is refused before anything is written, a full folder or a stopped run
// leaves no file and keeps the one that stood there, and a new name is
// synced with its folder before the success line.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "fs_test_support.h"
#include "support/source_paths.h"
#include "support/stopped_run.h"
#include "support/sync_trace.h"

namespace {

const char kOutputsSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// The names in `folder` that start with a dot: staged files left behind.
std::string OutputHiddenFiles(const std::string& folder) {
  return fstest::Run("ls -A '" + folder + "' | grep '^\\.' || true").out;
}

// An ext4 volume of a few files, as the kernel's driver reads it.
void MakeOutputExt4(const std::string& image, const std::string& files) {
  fstest::Run("mkdir -p '" + files + "' && head -c 300000 /dev/urandom > '" + files +
              "/data' && mkdir -p '" + files + "/sub' && echo x > '" + files + "/sub/x'");
  ASSERT_EQ(fstest::Run(std::string(kOutputsSbin) + "mkfs.ext4 -q -F -O ^metadata_csum -d '" +
                        files + "' '" + image + "' 16M")
                .exitCode,
            0);
}

// A loop device over a file, detached when it goes; empty when losetup
// refuses.
struct Loop {
  explicit Loop(const std::string& backing, const char* options = "") {
    const fstest::RunResult r = fstest::Run(std::string(kOutputsSbin) + "losetup -f --show " +
                                            options + " '" + backing + "'");
    if (r.exitCode == 0) device = r.out.substr(0, r.out.find('\n'));
  }
  ~Loop() {
    if (!device.empty()) fstest::Run(std::string(kOutputsSbin) + "losetup -d '" + device + "'");
  }
  std::string device;
};

// Every command that writes a file beside the volume, given an output that
// is its volume (the file itself, a hard link, a symbolic link) or another
// file it reads, is refused as a usage error, and the volume is unchanged.
TEST(FsprocOutputs, OutputThatIsAnInputIsRefused) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  fstest::Run("ln '" + image + "' '" + dir.File("hard.img") + "' && ln -s e4.img '" +
              dir.File("soft.img") + "'");
  ASSERT_EQ(
      fstest::FsProc("list '" + image + "' --filter-out '" + dir.File("keep.bin") + "'").exitCode,
      0);
  fstest::Run("echo /data > '" + dir.File("select.txt") + "'");
  ASSERT_EQ(fstest::FsProc("hash '" + image + "' --out '" + dir.File("digests.txt") + "'").exitCode,
            0);
  const std::string keep = dir.File("keep.bin"), select = dir.File("select.txt");
  const std::string digests = dir.File("digests.txt");
  std::vector<std::string> rows;
  for (const std::string& out : {image, dir.File("hard.img"), dir.File("soft.img")}) {
    rows.push_back("bitmap IMG --out '" + out + "'");
    rows.push_back("list IMG --out '" + out + "'");
    rows.push_back("list IMG --filter-out '" + out + "'");
    rows.push_back("hash IMG --out '" + out + "'");
  }
  rows.push_back("list IMG --select '" + select + "' --out '" + select + "'");
  rows.push_back("hash IMG --previous '" + digests + "' --out '" + digests + "'");
  rows.push_back("copy IMG '" + keep + "' --keep '" + keep + "'");
  rows.push_back("fixup IMG --keep '" + dir.File("hard.img") + "'");
  const std::string before = fstest::Sha256(image, 0, 16 << 20);
  const std::string inputs =
      fstest::Run("cat '" + keep + "' '" + select + "' '" + digests + "' | sha256sum").out;
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const fstest::RunResult r =
        fstest::Run("{ " + std::string(OV_FSPROC) + " " + fstest::OnImage(row, image) + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("(the same file or device): refused"), std::string::npos) << r.out;
    EXPECT_EQ(fstest::Sha256(image, 0, 16 << 20), before);
  }
  EXPECT_EQ(fstest::Run("cat '" + keep + "' '" + select + "' '" + digests + "' | sha256sum").out,
            inputs);
  EXPECT_EQ(OutputHiddenFiles(dir.File("")), "");
}

// The same on a block device: the device itself and another device node
// of it.
TEST(FsprocOutputs, DeviceOutputThatIsTheVolumeIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  fstest::ScratchDir dir;
  const std::string backing = dir.File("disk.img");
  fstest::Run("truncate -s 40M '" + backing + "'");
  Loop loop(backing);
  if (loop.device.empty()) GTEST_SKIP() << "losetup refused a loop device";
  ASSERT_EQ(
      fstest::Run(std::string(kOutputsSbin) + "mkfs.ext4 -q -F -O ^metadata_csum " + loop.device)
          .exitCode,
      0);
  struct stat st {};
  ASSERT_EQ(stat(loop.device.c_str(), &st), 0);
  const std::string node = dir.File("node");
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  const std::string before = fstest::Sha256(backing, 0, 40 << 20);
  for (const std::string& out : {loop.device, node}) {
    for (const char* command : {"bitmap", "list", "hash"}) {
      SCOPED_TRACE(std::string(command) + " --out " + out);
      const fstest::RunResult r =
          fstest::FsProc(std::string(command) + " " + loop.device + " --out '" + out + "'");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_EQ(fstest::Sha256(backing, 0, 40 << 20), before);
    }
  }
}

// A partition and its disk overlap without being one volume: neither is an
// output of a command that reads the other.
TEST(FsprocOutputs, PartitionAndItsDiskOverlap) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  fstest::ScratchDir dir;
  const std::string parted = dir.File("parted.img");
  fstest::Run("truncate -s 40M '" + parted + "'");
  ASSERT_EQ(fstest::Run(std::string(kOutputsSbin) + "echo 'start=2048, type=83' | sfdisk -q '" +
                        parted + "'")
                .exitCode,
            0);
  Loop disk(parted, "-P");
  const std::string part = disk.device + "p1";
  if (disk.device.empty() || access(part.c_str(), F_OK) != 0)
    GTEST_SKIP() << "no partition node of a loop device here";
  ASSERT_EQ(
      fstest::Run(std::string(kOutputsSbin) + "mkfs.ext4 -q -F -O ^metadata_csum " + part).exitCode,
      0);
  const std::string partBefore = fstest::Sha256(parted, 0, 40 << 20);
  EXPECT_EQ(fstest::FsProc("bitmap " + part + " --out " + disk.device).exitCode, 2);
  EXPECT_EQ(fstest::FsProc("copy " + part + " " + disk.device + " --type raw").exitCode, 2);
  EXPECT_EQ(fstest::Sha256(parted, 0, 40 << 20), partBefore);
}

// An output into a folder with no room: a new output leaves no file, one
// that stood there keeps its bytes, and nothing staged stays.
// An output that replaces a file keeps that file's owner and mode, the
// set-group-id bit included (a change of owner would clear it).
TEST(FsprocOutputs, ReplacedOutputKeepsItsOwnerAndMode) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string out = dir.File("bitmap.bin");
  fstest::Run("echo old > '" + out + "' && chown 65534:65534 '" + out + "' && chmod 2754 '" + out +
              "'");
  ASSERT_EQ(
      fstest::Run(std::string(OV_FSPROC) + " bitmap '" + image + "' --out '" + out + "'").exitCode,
      0);
  EXPECT_EQ(fstest::Run("stat -c '%a %u %g' '" + out + "'").out, "2754 65534 65534\n");
}

// A user other than root replacing an output keeps its group where the
// user is in it, though the file now belongs to the user; where the user
// is not in it, the file takes the user's group and a warning says why.
TEST(FsprocOutputs, ReplacedOutputKeepsItsGroupOrSaysWhy) {
  if (getuid() != 0 || !fstest::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const std::string shared = "/tmp/ov_fsproc_group_" + std::to_string(getpid());
  fstest::Run("rm -rf " + shared + " && mkdir -m 777 " + shared);
  struct Remove {
    std::string path;
    ~Remove() { fstest::Run("rm -rf '" + path + "'"); }
  } remove{shared};
  MakeOutputExt4(shared + "/e4.img", shared + "/files");
  fstest::Run("chmod 644 " + shared + "/e4.img");
  const struct {
    const char* owner;
    const char* groups;
    const char* after;
    const char* warning;
  } cases[] = {
      {"0:100", "--groups=100", "65534 100\n",
       "ov_fsproc: warning: OUT now belongs to nobody (65534), not root (0): only root may give "
       "a file to another user\n"},
      {"65534:100", "--clear-groups", "65534 65534\n",
       "ov_fsproc: warning: OUT now has group nogroup (65534), not users (100): the user is not "
       "in that group\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " " + c.groups);
    const std::string out = shared + "/out.bin";
    fstest::Run("echo old > " + out + " && chown " + c.owner + " " + out + " && chmod 666 " + out);
    const fstest::RunResult r = fstest::Run(
        "{ setpriv --reuid=65534 --regid=65534 " + std::string(c.groups) + " " + OV_FSPROC +
        " bitmap " + shared + "/e4.img --out " + out + " 2>&1 >/dev/null; }");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string warning = c.warning;
    warning.replace(warning.find("OUT"), 3, out);
    EXPECT_EQ(r.out, warning);
    EXPECT_EQ(fstest::Run("stat -c '%u %g' " + out).out, c.after);
  }
}

// A new image, made by a copy or a format, has the mode the umask gives
// (0666 less the umask), as any program's new file has.
TEST(FsprocOutputs, NewImageTakesTheModeTheUmaskGives) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  for (const char* mask : {"022", "002", "077"}) {
    for (const std::string& args :
         {"copy '" + image + "' '" + dir.File("copy.img") + "'",
          "format '" + dir.File("copy.img") + "' --type fat16 --size " + "8388608"}) {
      SCOPED_TRACE(std::string("umask ") + mask + ": " + args);
      fstest::Run("rm -f '" + dir.File("copy.img") + "'");
      EXPECT_EQ(
          fstest::Run(std::string("umask ") + mask + " && " + OV_FSPROC + " " + args).exitCode, 0);
      const unsigned expected = 0666 & ~std::stoul(mask, nullptr, 8);
      struct stat st {};
      ASSERT_EQ(stat(dir.File("copy.img").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, expected);
    }
  }
}

TEST(FsprocOutputs, FullFolderLeavesNoFileAndKeepsTheOne) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string small = dir.File("small");
  const fstest::SmallTmpfs tmpfs(small);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "a small tmpfs cannot be mounted here";
  const std::string old = small + "/old.bin";
  fstest::Run("echo old > '" + old + "' && head -c 1M /dev/zero > '" + small + "/filler'");
  const struct {
    const char* command;
    const char* option;
  } cases[] = {{"bitmap", "--out"}, {"list", "--out"}, {"list", "--filter-out"}, {"hash", "--out"}};
  for (const auto& c : cases) {
    for (const std::string& out : {small + "/new.bin", old}) {
      SCOPED_TRACE(std::string(c.command) + " " + c.option + " " + out);
      fstest::RunResult r = fstest::FsProc(std::string(c.command) + " '" + image + "' " + c.option +
                                           " '" + out + "'");
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.keys["message"], out + ": No space left on device") << r.out;
      EXPECT_EQ(fstest::Run("ls '" + small + "'").out, "filler\nold.bin\n");
      EXPECT_EQ(fstest::Run("cat '" + old + "'").out, "old\n");
      EXPECT_EQ(OutputHiddenFiles(small), "");
    }
  }
}

// The lines of an strace log, and where the first line holding `text` is
// (-1: none).
int LineOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// A new output's name is durable before the success line: its data synced,
// the rename, then an fsync of the folder, then the write of result=0x0.
TEST(FsprocOutputs, NewNameIsSyncedBeforeTheSuccessLine) {
  if (!fstest::HaveTool("strace")) GTEST_SKIP() << "strace missing";
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string folder = dir.File("out");
  fstest::Run("mkdir '" + folder + "'");
  const std::string cases[] = {
      "bitmap '" + image + "' --out '" + folder + "/bitmap.bin'",
      "list '" + image + "' --out '" + folder + "/used.bin' --filter-out '" + folder + "/kept.bin'",
      "hash '" + image + "' --out '" + folder + "/digests.txt'",
      "copy '" + image + "' '" + folder + "/copy.img'",
      "format '" + folder + "/new.img' --type ext2 --size 8388608",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    const std::string trace = dir.File("trace");
    // The leak checker cannot run under ptrace.
    const fstest::RunResult r =
        fstest::Run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 4096 -o '" + trace +
                    "' -e trace=fsync,fdatasync,rename,renameat,renameat2,link,write " + OV_FSPROC +
                    " " + args + " >/dev/null");
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream text(fstest::Run("cat '" + trace + "'").out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    const int renamed = std::max(LineOf(lines, "rename("), LineOf(lines, "renameat2("));
    const int synced = LineOf(lines, "fsync(");
    const int folderSynced = LineOf(lines, "<" + folder + ">) = 0");
    const int success = LineOf(lines, "result=0x0");
    EXPECT_GE(renamed, 0) << "no rename";
    EXPECT_GE(synced, 0);
    EXPECT_EQ(TestSupport::RenamedBeforeSynced(lines), std::vector<std::string>{})
        << "renamed before its data was synced";
    EXPECT_GT(folderSynced, renamed) << "the folder is not synced after the rename";
    EXPECT_GT(success, folderSynced) << "the success line comes before the folder's sync";
  }
  EXPECT_EQ(OutputHiddenFiles(folder), "");
}

// The signals a stop is tried with: the three a user sends, and some that
// end a process by default without being meant as a stop.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU};

// A copy into a new image stopped by SIGINT, SIGTERM, SIGHUP or another
// signal that ends a process by default (a stray SIGUSR1, a timer, a CPU
// limit) while it writes leaves nothing beside its target.
TEST(FsprocOutputs, StoppedCopyLeavesNothing) {
  if (!fstest::HaveTool("strace")) GTEST_SKIP() << "strace missing";
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string folder = dir.File("out");
  fstest::Run("mkdir '" + folder + "'");
  for (int sig : kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    const TestSupport::StoppedRun run = TestSupport::StopWhileWriting(
        {OV_FSPROC, "copy", image, folder + "/copy.img"}, folder, sig);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stagedSeen) << "no staged image while the copy ran";
    EXPECT_TRUE(run.killedBySignal);
    EXPECT_EQ(fstest::Run("ls -A '" + folder + "'").out, "");
  }
}

// A copy onto an existing image writes it in place: stopped by SIGINT,
// SIGTERM, SIGHUP or another ending signal after its first write, it says before it ends what a
// failed copy says, that the destination is inconsistent; --help says an
// existing destination is written in place.
TEST(FsprocOutputs, StoppedInPlaceCopySaysTheDestinationIsInconsistent) {
  if (!fstest::HaveTool("strace")) GTEST_SKIP() << "strace missing";
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img"), dst = dir.File("dst.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string out = dir.File("out.txt");
  for (int sig : kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    fstest::Run("cp '" + image + "' '" + dst + "'");
    const TestSupport::StoppedRun run = TestSupport::StopInThirdWrite(
        {"sh", "-c", "exec \"$0\" \"$@\" > '" + out + "'", OV_FSPROC, "copy", image, dst}, sig);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stagedSeen) << "the copy was not seen writing";
    EXPECT_TRUE(run.killedBySignal);
    EXPECT_EQ(fstest::Run("cat '" + out + "'").out,
              "message=" + dst + ": stopped by " + strsignal(sig) +
                  "; writing had begun: the destination volume is inconsistent.\n");
  }
  EXPECT_NE(fstest::FsProc("--help").out.find("an existing\n"
                                              "                                    DST is "
                                              "written in place"),
            std::string::npos);
}

// A stop strace sends at one system call of a run's last steps says what
// it left, and the run ends by the signal: a volume written in place,
// stopped as the run asks /proc again once its writes ended (its second
// look at /proc/swaps), holds the new volume unconfirmed; an output stopped
// as its new file takes the name (the rename, the folder's sync after it)
// holds the new file, and one whose rename failed as the stop came is as it
// stood, the new file removed.
TEST(FsprocOutputs, StopAtTheEndSaysWhatItLeft) {
  if (!fstest::HaveTool("strace")) GTEST_SKIP() << "strace missing";
  fstest::ScratchDir dir;
  const std::string ext = dir.File("e4.img"), dst = dir.File("dst.img");
  const std::string hashes = dir.File("h.txt"), copy = dir.File("n.img");
  MakeOutputExt4(ext, dir.File("files"));
  const std::string atEndCheck =
      "-P /proc/swaps -e trace=openat -e inject=openat:signal=SIGTERM:when=2";
  const std::string unconfirmed =
      "message=" + dst +
      ": stopped by Terminated after its writes ended, before its last checks and its result: " +
      dst + " holds the new volume, not confirmed.\n";
  auto placed = [](const std::string& path) {
    return "message=" + path + ": stopped by Terminated; the new file had taken its name: " + path +
           " holds the whole new output.\n";
  };
  const std::string removed = "; the new file was removed before it took its name";
  const std::string sbin = kOutputsSbin;
  struct {
    const char* what;
    std::string strace, args, said;
    std::string left;  // a shell line that passes on what the run must have left
  } cases[] = {
      {"label in place", atEndCheck, "label '" + dst + "' NEWLABEL", unconfirmed,
       sbin + "e2fsck -fn '" + dst + "' && e2label '" + dst + "' | grep -qx NEWLABEL"},
      {"format in place", atEndCheck, "format '" + dst + "' --type fat16", unconfirmed,
       sbin + "fsck.fat -n '" + dst + "'"},
      {"copy in place", atEndCheck, "copy '" + ext + "' '" + dst + "'", unconfirmed,
       sbin + "e2fsck -fn '" + dst + "'"},
      {"hash --out at its rename", "-e trace=rename -e inject=rename:signal=SIGTERM",
       "hash '" + ext + "' --out '" + hashes + "'", placed(hashes),
       "grep -q '^inode=' '" + hashes + "'"},
      {"hash --out at the folder's sync", "-e trace=fsync -e inject=fsync:signal=SIGTERM:when=2",
       "hash '" + ext + "' --out '" + hashes + "'", placed(hashes),
       "grep -q '^inode=' '" + hashes + "'"},
      {"hash --out whose rename fails", "-e trace=rename -e inject=rename:signal=SIGTERM:error=EIO",
       "hash '" + ext + "' --out '" + hashes + "'",
       "message=" + hashes + ": stopped by Terminated" + removed + ": " + hashes +
           " is as it stood.\n",
       "grep -qx OLD '" + hashes + "'"},
      {"new copy at its rename", "-e trace=renameat2 -e inject=renameat2:signal=SIGTERM",
       "copy '" + ext + "' '" + copy + "'", placed(copy), sbin + "e2fsck -fn '" + copy + "'"},
      {"new copy whose rename fails",
       "-e trace=renameat2 -e inject=renameat2:signal=SIGTERM:error=EIO",
       "copy '" + ext + "' '" + copy + "'",
       "message=" + copy + ": stopped by Terminated" + removed + ".\n", "test ! -e '" + copy + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fstest::Run("cp '" + ext + "' '" + dst + "' && echo OLD > '" + hashes + "' && rm -f '" + copy +
                "'");
    const std::string out = dir.File("out.txt");
    // The leak checker cannot run under ptrace.
    const fstest::RunResult r =
        fstest::Run("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " + c.strace + " " +
                    OV_FSPROC + " " + c.args + " > '" + out + "' 2>/dev/null; echo $?");
    EXPECT_EQ(r.out, "143\n");
    EXPECT_EQ(fstest::Run("cat '" + out + "'").out, c.said);
    EXPECT_EQ(fstest::Run(c.left + " >/dev/null 2>&1").exitCode, 0) << c.left;
    EXPECT_EQ(OutputHiddenFiles(dir.File("")), "") << "a staged file was left";
  }
}

// An output may have any name the file system takes, up to 255 bytes: the
// staged name beside it is cut to fit (also within a character of several
// bytes). A staged file that cannot be made for the length of its path is
// refused with that reason, naming the output, not its folder.
TEST(FsprocOutputs, LongestNamesAreWritten) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e4.img");
  MakeOutputExt4(image, dir.File("files"));
  const std::string folder = dir.File("out");
  fstest::Run("mkdir '" + folder + "'");
  const std::string mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  // A name of `bytes` bytes, ending in a character of two.
  auto name = [](size_t bytes, char fill) { return std::string(bytes - 2, fill) + "\xc3\xa9"; };
  for (size_t bytes : {248, 251, 255}) {
    const std::string cases[] = {
        std::string(OV_FSPROC) + " bitmap IMG --out '" + folder + "/" + name(bytes, 'b') + "'",
        std::string(OV_FSPROC) + " hash IMG --out '" + folder + "/" + name(bytes, 'h') + "'",
        std::string(OV_FSPROC) + " copy IMG '" + folder + "/" + name(bytes, 'c') + "'",
        std::string(OV_FSPROC) + " format '" + folder + "/" + name(bytes, 'f') +
            "' --type fat16 --size 8388608",
        mediaimg + " fat --out '" + folder + "/" + name(bytes, 'm') + "' '" +
            dir.File("files/data") + "'",
    };
    for (const std::string& line : cases) {
      SCOPED_TRACE(line);
      const fstest::RunResult r = fstest::Run("{ " + fstest::OnImage(line, image) + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 0) << r.out;
    }
  }
  EXPECT_EQ(fstest::Run("ls -A '" + folder + "' | wc -l").out, "15\n");
  EXPECT_EQ(OutputHiddenFiles(folder), "");
  // A folder whose path leaves no room for a staged name beside a short
  // output, which itself would still fit.
  std::string deep = folder;
  while (deep.size() < PATH_MAX - 9)
    deep += "/" + std::string(std::min<size_t>(200, PATH_MAX - 10 - deep.size()), 'd');
  ASSERT_EQ(fstest::Run("mkdir -p '" + deep + "'").exitCode, 0);
  const std::string out = deep + "/o";
  const fstest::RunResult r = fstest::FsProc("bitmap '" + image + "' --out '" + out + "'");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.keys.at("message"),
            out + ": File name too long (the file staged beside it would need a longer path)");
}

// An output file the user may write, in a folder the user may not: the
// output is staged beside it, so the folder is named with what was needed
// of it, and the file stays as it was (root writes everywhere: run as
// nobody).
TEST(FsprocOutputs, FolderThatRefusesANewFileIsNamed) {
  if (getuid() != 0 || !fstest::HaveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const std::string ro = "/tmp/ov_fsproc_ro_" + std::to_string(getpid());
  fstest::Run("rm -rf " + ro + " && mkdir " + ro);
  struct Remove {
    std::string path;
    ~Remove() { fstest::Run("rm -rf '" + path + "'"); }
  } remove{ro};
  MakeOutputExt4(ro + "/e4.img", ro + "/files");
  fstest::Run("chmod 644 " + ro + "/e4.img && echo old > " + ro + "/old.bin && chmod 666 " + ro +
              "/old.bin && chmod 555 " + ro);
  for (const std::string& out : {ro + "/old.bin", ro + "/new.bin"}) {
    SCOPED_TRACE(out);
    fstest::RunResult r =
        fstest::Run("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(OV_FSPROC) +
                    " bitmap " + ro + "/e4.img --out " + out);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.keys["message"], ro +
                                     ": Permission denied (a new file in this folder is needed "
                                     "to write " +
                                     out + ")");
  }
  EXPECT_EQ(fstest::Run("cat " + ro + "/old.bin; ls -A " + ro).out,
            "old\ne4.img\nfiles\nold.bin\n");
}

// Two runs creating one new image at once each stage their own file; the
// one that ends first takes the name, and the other, finding a file there
// that it did not make, leaves it and says so. strace holds the first run
// in one of its writes while the second runs whole.
TEST(FsprocOutputs, TwoRunsCreatingOneImageLeaveOneWhole) {
  if (!fstest::HaveTool("strace") || !fstest::HaveTool("fsck.fat"))
    GTEST_SKIP() << "strace or fsck.fat missing";
  fstest::ScratchDir dir;
  const std::string folder = dir.File("out");
  const std::string image = folder + "/new.img";
  fstest::Run("mkdir '" + folder + "'");
  // The first run is held at its third write (a delay long enough to stop
  // it there whatever the load), stopped while the second runs whole, and
  // then let go: however slow either run is, the second takes the name
  // first.
  const fstest::RunResult r = fstest::Run(
      "{ ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace=pwrite64 -e "
      "inject=pwrite64:delay_enter=5000000:when=3 " +
      std::string(OV_FSPROC) + " format '" + image + "' --type ext2 --size 8388608 > '" +
      dir.File("held.out") + "' 2>&1 & for i in $(seq 2400); do ls -A '" + folder +
      "' | grep -q . && break; sleep 0.05; done; held=$(pgrep -f -- '^" + std::string(OV_FSPROC) +
      " format " + image + " --type ext2'); kill -STOP $held; " + OV_FSPROC + " format '" + image +
      "' --type fat16 --size 16777216 > '" + dir.File("whole.out") +
      "' 2>&1; kill -CONT $held; wait; }");
  const fstest::RunResult held = fstest::Run("cat '" + dir.File("held.out") + "'");
  const fstest::RunResult whole = fstest::Run("cat '" + dir.File("whole.out") + "'");
  EXPECT_EQ(whole.keys.count("result") ? whole.keys.at("result") : "", "0x0") << whole.out;
  EXPECT_EQ(held.keys.count("result") ? held.keys.at("result") : "", "0x40003") << held.out;
  EXPECT_EQ(held.keys.count("message") ? held.keys.at("message") : "",
            image + ": File exists (a file that appeared there while it was written)")
      << held.out;
  // The image is the second run's, whole.
  EXPECT_EQ(fstest::Run(std::string(kOutputsSbin) + "fsck.fat -n '" + image + "'").exitCode, 0);
  EXPECT_EQ(fstest::Run("ls -A '" + folder + "'").out, "new.img\n");
}

}  // namespace
