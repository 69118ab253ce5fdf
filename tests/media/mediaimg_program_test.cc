// ov_mediaimg as a person at a terminal meets it: an image that a run adds
// a session to or fails to replace stays whole, and what the program
// prints. xorriso reads the sessions back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "media_test_support.h"
#include "support/stopped_run.h"
#include "support/sync_trace.h"

namespace {

using MediaTest::MediaImg;
using MediaTest::RandomBytes;
using MediaTest::Shell;

class MediaImgProgram : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path.empty()); }

  std::string Path(const std::string& rel) const { return temp_.path + "/" + rel; }
  void WriteFile(const std::string& rel, const std::string& bytes) {
    const std::filesystem::path path = Path(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The value of `key=` in ov_mediaimg's output.
  static std::string Key(const std::string& out, const std::string& key) {
    const size_t at = out.find(key + "=");
    if (at == std::string::npos || (at != 0 && out[at - 1] != '\n')) return "";
    const size_t from = at + key.size() + 1;
    return out.substr(from, out.find('\n', from) - from);
  }

  // The hidden files of the folder: staged images left behind.
  std::string StagedFiles() const {
    std::string out;
    Shell("ls -A '" + temp_.path + "' | grep '^\\.' || true", &out);
    return out;
  }

  MediaTest::TempDir temp_;
};

// A session added to the image it follows: the new session is built on
// the whole previous image, and the first session stays readable.
TEST_F(MediaImgProgram, SessionAddedToItsOwnImageKeepsTheFirst) {
  WriteFile("s1/a.txt", RandomBytes(5000, 1));
  WriteFile("s2/b.txt", RandomBytes(7000, 2));
  const std::string image = Path("ses.iso");
  std::string out;
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + Path("s1") + "'", &out), 0)
      << out;
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + Path("s2") + "' --previous '" +
                      image + "' --start 0",
                  &out),
            0)
      << out;
  const std::string second = Key(out, "session_start");
  ASSERT_NE(second, "") << out;
  EXPECT_NE(second, "0");
  struct {
    std::string sector;
    std::vector<std::string> files;
  } sessions[] = {{"0", {"s1/a.txt"}}, {second, {"s1/a.txt", "s2/b.txt"}}};
  for (const auto& s : sessions) {
    SCOPED_TRACE("session at " + s.sector);
    const std::string x = Path("x" + s.sector);
    ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + image + "' -load sbsector " + s.sector +
                        " -extract / '" + x + "'",
                    &out),
              0)
        << out;
    for (const std::string& rel : s.files) {
      const std::string name = rel.substr(rel.find('/') + 1);
      EXPECT_EQ(Shell("cmp '" + x + "/" + name + "' '" + Path(rel) + "'", &out), 0) << out;
    }
    EXPECT_EQ(Shell("ls -A '" + x + "' | wc -l", &out), 0);
    EXPECT_EQ(std::stoi(out), static_cast<int>(s.files.size()));
  }
  EXPECT_EQ(StagedFiles(), "");
}

// A run that fails leaves the file that stood at --out as it was, and no
// staged file beside it.
TEST_F(MediaImgProgram, FailedRunLeavesTheFileThatStoodThere) {
  WriteFile("d/sub/x.txt", "x");
  WriteFile("tree/a.txt", "a");
  WriteFile("long.bin", RandomBytes(10000, 3));
  const struct {
    const char* what;
    std::string args;
  } cases[] = {
      {"a folder given as a FAT file", "fat --out OUT '" + Path("d") + "'"},
      {"a special file longer than its room", "build --out OUT '" + Path("tree") +
                                                  "' --special 'v.bin=" + Path("long.bin") +
                                                  "' --special-max 4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string keep = Path("keep.img");
    std::ofstream(keep) << "keep\n";
    std::string args = c.args;
    args.replace(args.find("OUT"), 3, "'" + keep + "'");
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " " + args, &out), 1) << out;
    EXPECT_EQ(Shell("cat '" + keep + "'", &out), 0);
    EXPECT_EQ(out, "keep\n");
    EXPECT_EQ(StagedFiles(), "");
  }
}

// Two runs writing one image at once each stage their own file: the image
// left is the whole image of one of them, of the size that run reported,
// and nothing staged stays.
TEST_F(MediaImgProgram, TwoRunsOnOneImageAtOnceLeaveOneWholeImage) {
  WriteFile("small/b.bin", RandomBytes(100000, 6));
  Shell("mkdir '" + Path("big") + "' && head -c 48M /dev/urandom > '" + Path("big/a.bin") + "'");
  const std::string image = Path("same.iso");
  std::string out;
  // The small run starts while the big one writes.
  ASSERT_EQ(Shell("(" + MediaImg() + " build --out '" + image + "' '" + Path("big") + "' > '" +
                      Path("big.out") + "' & sleep 0.5; " + MediaImg() + " build --out '" + image +
                      "' '" + Path("small") + "' > '" + Path("small.out") + "'; wait)",
                  &out),
            0)
      << out;
  ASSERT_EQ(
      Shell("xorriso -osirrox on -indev '" + image + "' -extract / '" + Path("x") + "'", &out), 0)
      << out;
  std::string which;
  for (const char* tree : {"big", "small"})
    if (Shell("diff -r '" + Path("x") + "' '" + Path(tree) + "'") == 0) which = tree;
  ASSERT_NE(which, "") << "the image holds neither tree";
  Shell("cat '" + Path(which + ".out") + "'", &out);
  EXPECT_EQ(std::to_string(std::filesystem::file_size(image)),
            std::to_string(std::stoull(Key(out, "sectors")) * 2048))
      << "the image holds the tree of the " << which << " run but not its size";
  EXPECT_EQ(StagedFiles(), "");
}

// --help is an answer, not a usage error; a usage error names the argument
// it could not take (an option of one value given twice among them, which
// would silently take the last) and points to --help, without the usage.
TEST_F(MediaImgProgram, HelpAndUsageErrors) {
  std::string out;
  EXPECT_EQ(Shell(MediaImg() + " --help 2>/dev/null", &out), 0);
  EXPECT_EQ(out.rfind("usage: ov_mediaimg build", 0), 0u) << out;
  EXPECT_EQ(Shell(MediaImg() + " --help >/dev/null", &out), 0);
  EXPECT_EQ(out, "") << "help went to standard error";
  const struct {
    const char* args;
    const char* named;
  } cases[] = {
      {"", "a command is needed"},
      {"burn", "unknown command burn"},
      {"build --out x.iso d --start 12x", "--start wants a sector number, not 12x"},
      {"build --out x.iso d --hybrid bios", "--hybrid wants mbr or gpt, not bios"},
      {"build --out x.iso d --fat-file BOOT.BIN", "--fat-file wants DEST=FILE, not BOOT.BIN"},
      {"build --out x.iso d --frob", "unknown option --frob"},
      {"build --out x.iso d e", "one DIR only: d and e"},
      {"build d --out", "--out needs a value"},
      {"build --out x.iso", "DIR missing"},
      {"build --out x.iso d --previous y.iso", "--previous needs --start"},
      {"build --out x.iso d --start 16", "--start needs --previous"},
      {"fat d", "--out missing"},
      {"list", "IMAGE missing"},
      {"build --out x1 --out x2 d", "--out is given twice ('x1', then 'x2')"},
      {"build --out x.iso d --boot a --boot b", "--boot is given twice ('a', then 'b')"},
      {"build --out x.iso d --hybrid mbr --hybrid gpt",
       "--hybrid is given twice ('mbr', then 'gpt')"},
      {"fat --out y1 --out y2 a", "--out is given twice ('y1', then 'y2')"},
      {"list i.iso --start 1 --start 2", "--start is given twice ('1', then '2')"},
      {"build --out x.iso d --fat-file A=", "--fat-file wants DEST=FILE, not A="},
      {"build --out x.iso d --fat-file =a", "--fat-file wants DEST=FILE, not =a"},
      {"build --out x.iso d --special S=", "--special wants DEST=FILE, not S="},
      {"fat --out y.img A=", "a file is [DEST=]FILE, not A="},
      // An option that qualifies another means nothing alone, and a count
      // past what strtoll holds is no count.
      {"build --out x.iso d --special-max 4096", "--special-max needs --special"},
      {"build --out x.iso d --special S=f --special-max 99999999999999999999",
       "--special-max wants a positive byte count, not 99999999999999999999"},
      {"build --out x.iso d --special S=f --special-max 0",
       "--special-max wants a positive byte count, not 0"},
      {"build --out x.iso d --boot-patch", "--boot-patch needs --boot"},
      {"build --out x.iso d --efi", "--efi needs --disk or --fat-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Shell(MediaImg() + " " + c.args + " 2>&1 >/dev/null; echo exit=$?", &out);
    EXPECT_EQ(out, std::string("ov_mediaimg: ") + c.named +
                       "\nTry 'ov_mediaimg --help' for the usage.\nexit=2\n");
  }
}

// An output that cannot be made is named with the system's reason.
TEST_F(MediaImgProgram, OutputThatCannotBeMadeGivesTheReason) {
  WriteFile("tree/a.txt", "a");
  WriteFile("file", "f");
  Shell("mkdir '" + Path("folder") + "'");
  const struct {
    std::string out, reason;
  } cases[] = {
      {Path("missing/x.iso"), "No such file or directory"},
      {Path("file/x.iso"), "Not a directory"},
      {Path("folder"), "Is a directory"},
  };
  for (const char* command : {"build", "fat"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " " + c.out);
      const std::string source =
          std::string(command) == "build" ? Path("tree") : Path("tree/a.txt");
      std::string out;
      EXPECT_EQ(Shell(MediaImg() + " " + command + " --out '" + c.out + "' '" + source + "'", &out),
                1);
      EXPECT_EQ(Key(out, "error"), "0x4000A") << out;
      EXPECT_EQ(Key(out, "path"), c.out) << out;
      EXPECT_EQ(Key(out, "reason"), c.reason) << out;
    }
  }
  // A folder this user may not write (root writes everywhere: run as
  // nobody): the image is staged beside its name, so the folder is named
  // with what was needed of it, whether the image is new or a file there
  // that the user may write, which stays as it was.
  if (getuid() != 0 || Shell("command -v setpriv") != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::string ro = "/tmp/ov_mediaimg_ro_" + std::to_string(getpid());
  Shell("rm -rf " + ro + " && mkdir " + ro + " && cp -r '" + Path("tree") + "' " + ro +
        " && echo keep > " + ro + "/old.iso && chmod 666 " + ro + "/old.iso && chmod 555 " + ro);
  for (const char* name : {"x.iso", "old.iso"}) {
    SCOPED_TRACE(name);
    std::string out;
    EXPECT_EQ(Shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + MediaImg() +
                        " build --out " + ro + "/" + name + " " + ro + "/tree",
                    &out),
              1);
    EXPECT_EQ(Key(out, "path"), ro) << out;
    EXPECT_EQ(Key(out, "check"), "a new file in this folder is needed to write " + ro + "/" + name)
        << out;
    EXPECT_EQ(Key(out, "reason"), "Permission denied") << out;
  }
  std::string kept;
  Shell("cat " + ro + "/old.iso; ls -A " + ro, &kept);
  Shell("rm -rf " + ro);
  EXPECT_EQ(kept, "keep\nold.iso\ntree\n");
}

// What the image cannot hold as the tree has it is said, one line per
// entry; a '\\' in a local name is refused, never taken as a separator.
TEST_F(MediaImgProgram, TreeChangesAreNamedOneLineEach) {
  WriteFile("t/a.txt", RandomBytes(3000, 4));
  WriteFile("t/trail.", "trail");
  WriteFile("t/dir./f", "f");
  Shell("cd '" + Path("t") + "' && mkdir -p empty/deeper && ln -s a.txt link && mkfifo pipe" +
        " && mkdir sub && ln a.txt sub/hard.txt");
  const std::string image = Path("t.iso");
  std::string out;
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + Path("t") + "'", &out), 0) << out;
  EXPECT_EQ(out.substr(0, out.find("session_start=")),
            "renamed=dir. as=dir\n"
            "dropped=empty/deeper reason=empty folder\n"
            "dropped=empty reason=empty folder\n"
            "dropped=link reason=symbolic link\n"
            "dropped=pipe reason=named pipe\n"
            "copied=sub/hard.txt reason=hard link of a.txt\n"
            "renamed=trail. as=trail\n");
  ASSERT_EQ(
      Shell("xorriso -osirrox on -indev '" + image + "' -extract / '" + Path("x") + "'", &out), 0)
      << out;
  EXPECT_EQ(Shell("cd '" + Path("x") + "' && find . | sort | tr '\\n' ' '", &out), 0);
  EXPECT_EQ(out, ". ./a.txt ./dir ./dir/f ./sub ./sub/hard.txt ./trail ");
  EXPECT_EQ(Shell("cmp '" + Path("x/sub/hard.txt") + "' '" + Path("t/a.txt") + "'"), 0);

  WriteFile("t/back\\slash", "b");
  EXPECT_EQ(Shell(MediaImg() + " build --out '" + Path("b.iso") + "' '" + Path("t") + "'", &out),
            1);
  // Printed escaped, as every value is: a backslash doubled.
  EXPECT_EQ(Key(out, "path"), "back\\\\slash") << out;
  EXPECT_EQ(Key(out, "check"), "character not allowed in a name") << out;
  EXPECT_NE(access(Path("b.iso").c_str(), F_OK), 0);
  EXPECT_EQ(Shell(MediaImg() + " fat --out '" + Path("b.img") + "' '" + Path("t/back\\slash") + "'",
                  &out),
            1);
  EXPECT_EQ(Key(out, "path"), "back\\\\slash") << out;
  // A line end in a name keeps to its line.
  Shell("rm '" + Path("t/back\\slash") + "'");
  WriteFile("t/two\nlines", "n");
  EXPECT_EQ(Shell(MediaImg() + " build --out '" + Path("b.iso") + "' '" + Path("t") + "'", &out),
            1);
  EXPECT_EQ(Key(out, "path"), "two\\nlines") << out;
  EXPECT_EQ(out.find("\nlines"), std::string::npos) << out;
  Shell("rm '" + Path("t/two\nlines") + "'");

  // FAT names are shown in lower case: a name given otherwise is said.
  ASSERT_EQ(Shell(MediaImg() + " fat --out '" + Path("f.img") + "' 'Boot/Load.BIN=" +
                      Path("t/a.txt") + "' 'low.txt=" + Path("t/trail.") + "'",
                  &out),
            0)
      << out;
  EXPECT_EQ(out.substr(0, out.find("size=")), "renamed=Boot/Load.BIN as=boot/load.bin\n");
  EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + Path("f.img") +
                  "' ::/boot/load.bin | cmp - '" + Path("t/a.txt") + "'"),
            0);
}

// A build stopped by SIGINT, SIGTERM or SIGHUP while it writes leaves
// nothing beside its target.
TEST_F(MediaImgProgram, StoppedBuildLeavesNothing) {
  if (Shell("command -v strace") != 0) GTEST_SKIP() << "strace missing";
  WriteFile("tree/a.bin", RandomBytes(3 << 20, 7));
  Shell("mkdir '" + Path("out") + "'");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const TestSupport::StoppedRun run = TestSupport::StopWhileWriting(
        {MediaImg(), "build", "--out", Path("out/k.iso"), Path("tree")}, Path("out"), sig);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stagedSeen) << "no staged image while the build ran";
    EXPECT_TRUE(run.killedBySignal);
    std::string left;
    Shell("ls -A '" + Path("out") + "'", &left);
    EXPECT_EQ(left, "");
  }
}

// A stop strace sends as an output takes its name (a build replacing an
// image, a new FAT image) says that the new file holds the name, and the
// run ends by the signal; one sent as the result is written, the output in
// place, no longer ends the run: its result and its exit status agree.
TEST_F(MediaImgProgram, StopAtTheEndSaysWhatItLeft) {
  if (Shell("command -v strace") != 0) GTEST_SKIP() << "strace missing";
  WriteFile("tree/a.bin", RandomBytes(100000, 5));
  const std::string iso = Path("k.iso"), fat = Path("f.img"), said = Path("said.txt");
  auto placed = [](const std::string& path) {
    return "message=" + path + ": stopped by Terminated; the new file had taken its name: " + path +
           " holds the whole new output.\n";
  };
  const std::string build = MediaImg() + " build --out '" + iso + "' '" + Path("tree") + "'";
  const std::string readIso = "xorriso -indev '" + iso + "' -find / -name a.bin | grep -q a.bin";
  const std::string readFat =
      "MTOOLS_SKIP_CHECK=1 mtype -i '" + fat + "' ::/a.bin | cmp - '" + Path("tree/a.bin") + "'";
  struct {
    const char* what;
    std::string strace, command;
    int status;
    std::string said;  // the part of standard output that must be there
    std::string left;  // a shell line that passes on the output the run left
  } cases[] = {
      {"build replacing an image, at its rename", "-e trace=rename -e inject=rename:signal=SIGTERM",
       build, 143, placed(iso), readIso},
      {"a new FAT image, at its rename", "-e trace=renameat2 -e inject=renameat2:signal=SIGTERM",
       MediaImg() + " fat --out '" + fat + "' '" + Path("tree/a.bin") + "'", 143, placed(fat),
       readFat},
      {"build, as it writes its result",
       "-P '" + said + "' -e trace=write -e inject=write:signal=SIGTERM", build, 0, "result=ok\n",
       readIso},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shell("echo OLD > '" + iso + "'; rm -f '" + fat + "'");
    std::string status, text;
    // The leak checker cannot run under ptrace.
    Shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null " + c.strace + " " + c.command +
              " > '" + said + "' 2>/dev/null; echo $?",
          &status);
    EXPECT_EQ(status, std::to_string(c.status) + "\n");
    Shell("cat '" + said + "'", &text);
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    if (c.status == 0) EXPECT_EQ(text.find("stopped by"), std::string::npos) << text;
    EXPECT_EQ(Shell(c.left), 0) << c.left;
  }
}

// A device is written in place: a build stopped by SIGINT, SIGTERM or
// SIGHUP after its first write, or one that fails there (a device too
// small for the image), says what ov_fsproc says of such a volume, that
// writing had begun and the device is inconsistent. Before the first write
// a failure leaves the device as it was and says nothing of it.
TEST_F(MediaImgProgram, DeviceWrittenInPlaceSaysWhatAStopLeft) {
  if (getuid() != 0 || Shell("command -v strace") != 0)
    GTEST_SKIP() << "needs root (loop devices) and strace";
  WriteFile("tree/a.bin", RandomBytes(6 << 20, 9));
  const std::string sbin = "PATH=$PATH:/sbin:/usr/sbin; ";
  struct Device {
    std::string node;
    ~Device() {
      if (!node.empty()) Shell("PATH=$PATH:/sbin:/usr/sbin losetup -d " + node);
    }
  };
  auto attach = [&](const std::string& backing, const char* size, Device* device) {
    Shell("truncate -s " + std::string(size) + " '" + backing + "'");
    Shell("PATH=$PATH:/sbin:/usr/sbin mkfs.ext4 -q -F '" + backing + "'");
    std::string node;
    if (Shell(sbin + "losetup -f --show '" + backing + "'", &node) == 0)
      device->node = node.substr(0, node.find('\n'));
  };
  Device big, small;
  attach(Path("big.img"), "32M", &big);
  attach(Path("small.img"), "2M", &small);
  if (big.node.empty() || small.node.empty()) GTEST_SKIP() << "losetup refused a loop device";
  const std::string said = Path("said.txt");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const TestSupport::StoppedRun run =
        TestSupport::StopInThirdWrite({"sh", "-c", "exec \"$0\" \"$@\" > '" + said + "'",
                                       MediaImg(), "build", "--out", big.node, Path("tree")},
                                      sig);
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.stagedSeen) << "the build was not seen writing";
    EXPECT_TRUE(run.killedBySignal);
    std::string text;
    Shell("cat '" + said + "'", &text);
    EXPECT_EQ(text, "message=" + big.node + ": stopped by " + strsignal(sig) +
                        "; writing had begun: the destination volume is inconsistent.\n");
  }
  std::string out;
  EXPECT_EQ(Shell(MediaImg() + " build --out " + small.node + " '" + Path("tree") + "'", &out), 1);
  EXPECT_EQ(Key(out, "message"),
            "The disk is full; writing had begun: the destination volume is inconsistent.")
      << out;
  // A failure before the first write (an input that cannot be read) leaves
  // the device's volume whole.
  EXPECT_EQ(Shell(sbin + "mkfs.ext4 -q -F " + small.node + " && " + MediaImg() + " build --out " +
                      small.node + " '" + Path("tree") + "' --boot '" + Path("missing") + "'",
                  &out),
            1);
  EXPECT_EQ(Key(out, "message").find("writing had begun"), std::string::npos) << out;
  EXPECT_EQ(Shell(sbin + "e2fsck -fn " + small.node + " >/dev/null"), 0);
}

// An image only read is opened read-only: list and --previous work on an
// image of mode 0444 for a user who may read it but not write it.
TEST_F(MediaImgProgram, ReadOnlyImageIsListedAndFollowed) {
  if (getuid() != 0 || Shell("command -v setpriv") != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::string shared = "/tmp/ov_mediaimg_shared_" + std::to_string(getpid());
  Shell("rm -rf " + shared + " && mkdir -m 777 " + shared);
  struct Remove {
    std::string path;
    ~Remove() { Shell("rm -rf '" + path + "'"); }
  } remove{shared};
  WriteFile("tree/a.txt", RandomBytes(3000, 8));
  Shell("cp -r '" + Path("tree") + "' " + shared + " && chmod -R a+rX " + shared);
  const std::string image = shared + "/first.iso";
  std::string out;
  ASSERT_EQ(Shell(MediaImg() + " build --out " + image + " " + shared + "/tree", &out), 0) << out;
  Shell("chmod 444 " + image);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + MediaImg();
  EXPECT_EQ(Shell(nobody + " list " + image, &out), 0) << out;
  EXPECT_NE(out.find("file=/a.txt size=3000"), std::string::npos) << out;
  EXPECT_EQ(Shell(nobody + " build --out " + shared + "/second.iso " + shared +
                      "/tree --previous " + image + " --start 0",
                  &out),
            0)
      << out;
  EXPECT_EQ(Key(out, "result"), "ok") << out;
}

// A device output is written in place: one that is a file the run reads
// (the --previous image, also through another node of the device) is
// refused as a usage error and left as it was.
TEST_F(MediaImgProgram, DeviceOutputThatIsAnInputIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  WriteFile("tree/a.txt", "a");
  const std::string backing = Path("disk.img");
  std::string out;
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + backing + "' '" + Path("tree") + "'", &out), 0);
  Shell("truncate -s 8M '" + backing + "'");
  std::string device;
  if (Shell("PATH=$PATH:/sbin:/usr/sbin losetup -f --show '" + backing + "'", &device) != 0)
    GTEST_SKIP() << "losetup refused a loop device: " << device;
  device = device.substr(0, device.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { Shell("PATH=$PATH:/sbin:/usr/sbin losetup -d " + device); }
  } detach{device};
  struct stat st {};
  ASSERT_EQ(stat(device.c_str(), &st), 0);
  const std::string node = Path("node");
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
  std::string before;
  Shell("sha256sum < '" + backing + "'", &before);
  for (const std::string& previous : {device, node}) {
    SCOPED_TRACE(previous);
    EXPECT_EQ(Shell(MediaImg() + " build --out " + device + " '" + Path("tree") + "' --previous " +
                        previous + " --start 0",
                    &out),
              2);
    EXPECT_EQ(out, "ov_mediaimg: --out " + device + " is --previous " + previous +
                       " (the same file or device): refused, as writing it would destroy what the "
                       "command reads\nTry 'ov_mediaimg --help' for the usage.\n");
    std::string after;
    Shell("sha256sum < '" + backing + "'", &after);
    EXPECT_EQ(after, before);
  }
}

// A block device given as an input file is read for the device's size
// (its node's st_size is 0) by every command that takes one, and its bytes
// come back whole through mtools and xorriso.
TEST_F(MediaImgProgram, BlockDeviceInputsAreReadWhole) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices need root";
  WriteFile("tree/a.txt", "a");
  // Whole 2048-byte sectors, as a boot image must be; a floppy's worth.
  WriteFile("data.bin", RandomBytes(1474560, 73));
  const std::string data = Path("data.bin");
  std::string device;
  if (Shell("PATH=$PATH:/sbin:/usr/sbin losetup -r -f --show '" + data + "'", &device) != 0)
    GTEST_SKIP() << "losetup refused a loop device: " << device;
  device = device.substr(0, device.find('\n'));
  struct Detach {
    std::string device;
    ~Detach() { Shell("PATH=$PATH:/sbin:/usr/sbin losetup -d " + device); }
  } detach{device};
  const std::string name = device.substr(device.find_last_of('/') + 1);
  std::string out;

  ASSERT_EQ(Shell(MediaImg() + " fat --out '" + Path("f.img") + "' " + device, &out), 0) << out;
  EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + Path("f.img") + "' ::/" + name + " '" +
                      Path("back.fat") + "' && cmp '" + Path("back.fat") + "' '" + data + "'",
                  &out),
            0)
      << out;

  // The special file is in the ISO tree only without UDF.
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + Path("b.iso") + "' '" + Path("tree") +
                      "' --no-udf --fat-file X.BIN=" + device + " --special s.bin=" + device,
                  &out),
            0)
      << out;
  for (const char* file : {"X.BIN", "s.bin"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Shell("xorriso -osirrox on -indev '" + Path("b.iso") + "' -extract /" + file + " '" +
                        Path(std::string("back.") + file) + "' && cmp '" +
                        Path(std::string("back.") + file) + "' '" + data + "'",
                    &out),
              0)
        << out;
  }

  // The boot image: xorriso's El Torito report gives its sector and load
  // size, the bytes read there are the device's.
  ASSERT_EQ(Shell(MediaImg() + " build --out '" + Path("c.iso") + "' '" + Path("tree") +
                      "' --boot " + device,
                  &out),
            0)
      << out;
  const std::string lba = Key(out, "boot_catalog");
  ASSERT_EQ(Shell("xorriso -indev '" + Path("c.iso") +
                      "' -report_el_torito plain 2>/dev/null | grep 'El Torito boot img'",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find(" 2880 "), std::string::npos) << out;  // 512-byte sectors
  unsigned long long at = 0;
  ASSERT_EQ(std::sscanf(out.substr(out.find_last_of(' ')).c_str(), "%llu", &at), 1) << out;
  EXPECT_EQ(Shell("cmp -n 1474560 -i " + std::to_string(at * 2048) + ":0 '" + Path("c.iso") +
                      "' '" + data + "'",
                  &out),
            0)
      << out << " (catalog at " << lba << ")";

  // A device of a size the builder refuses is named with that size.
  std::string shorter;
  if (Shell("PATH=$PATH:/sbin:/usr/sbin losetup -r -f --show --sizelimit 1474048 '" + data + "'",
            &shorter) != 0)
    GTEST_SKIP() << "losetup refused a second loop device: " << shorter;
  shorter = shorter.substr(0, shorter.find('\n'));
  Detach second{shorter};
  EXPECT_EQ(Shell(MediaImg() + " build --out '" + Path("d.iso") + "' '" + Path("tree") +
                      "' --boot " + shorter,
                  &out),
            1);
  EXPECT_EQ(Key(out, "check"),
            "a boot image must be a whole number of 2048-byte sectors, not "
            "1474048 bytes")
      << out;
}

// A regular output that is a file the run reads (itself, or a hard link to
// it) is refused too, and the file keeps its bytes.
TEST_F(MediaImgProgram, RegularOutputThatIsAnInputIsRefused) {
  WriteFile("data.txt", "data");
  const std::string data = Path("data.txt"), link = Path("link.txt");
  ASSERT_EQ(::link(data.c_str(), link.c_str()), 0);
  for (const std::string& output : {data, link}) {
    SCOPED_TRACE(output);
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " fat --out '" + output + "' '" + data + "'", &out), 2);
    EXPECT_EQ(out, "ov_mediaimg: --out " + output + " is FILE " + data +
                       " (the same file or device): refused, as writing it would destroy what the "
                       "command reads\nTry 'ov_mediaimg --help' for the usage.\n");
    std::string now;
    Shell("cat '" + data + "'", &now);
    EXPECT_EQ(now, "data");
  }
}

// A FAT image with no file data would have no data cluster, which fsck.fat
// rejects: refused, with nothing made. One byte of data makes a sound one.
TEST_F(MediaImgProgram, FatImageWithoutDataIsRefused) {
  WriteFile("empty", "");
  WriteFile("data.txt", "d");
  const std::string image = Path("f.img");
  for (const std::string& files : {std::string(), "'" + Path("empty") + "'"}) {
    SCOPED_TRACE(files);
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " fat --out '" + image + "' " + files, &out), 1);
    EXPECT_EQ(Key(out, "check"),
              "a FAT image needs at least one file with data: no data cluster would be made")
        << out;
    EXPECT_NE(access(image.c_str(), F_OK), 0);
  }
  std::string out;
  ASSERT_EQ(Shell(MediaImg() + " fat --out '" + image + "' '" + Path("empty") + "' '" +
                      Path("data.txt") + "'",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("fsck.fat -n '" + image + "'", &out), 0) << out;
}

// An input that cannot be read, or that the image builders refuse, is named
// with the system's reason or what was wrong of it.
TEST_F(MediaImgProgram, InputThatCannotBeReadIsNamed) {
  WriteFile("tree/a.txt", "a");
  WriteFile("five", "12345");
  const struct {
    const char* option;
    std::string path, reason;
  } cases[] = {
      {"--boot", Path("missing.img"), "No such file or directory"},
      {"--disk", Path("tree"), "Is a directory"},
      {"--previous", Path("missing.iso"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    std::string out;
    // A --start only with the image it is a sector of.
    const std::string start = std::string(c.option) == "--previous" ? " --start 0" : "";
    EXPECT_EQ(Shell(MediaImg() + " build --out '" + Path("x.iso") + "' '" + Path("tree") + "' " +
                        c.option + " '" + c.path + "'" + start,
                    &out),
              1);
    EXPECT_EQ(Key(out, "error"), "0x40007") << out;
    EXPECT_EQ(Key(out, "path"), c.path) << out;
    EXPECT_EQ(Key(out, "reason"), c.reason) << out;
  }
  std::string out;
  EXPECT_EQ(Shell(MediaImg() + " list '" + Path("missing.iso") + "'", &out), 1);
  EXPECT_EQ(Key(out, "path"), Path("missing.iso")) << out;
  EXPECT_EQ(Key(out, "reason"), "No such file or directory") << out;
  // Files that open but are no boot image, disk image or disc image.
  const struct {
    std::string args, path, check;
  } refused[] = {
      {"build --out '" + Path("x.iso") + "' '" + Path("tree") + "' --boot '" + Path("five") + "'",
       Path("five"), "a boot image must be a whole number of 2048-byte sectors, not 5 bytes"},
      {"build --out '" + Path("x.iso") + "' '" + Path("tree") + "' --disk '" + Path("five") + "'",
       Path("five"), "a disk image must be a whole number of 512-byte sectors, not 5 bytes"},
      {"list '" + Path("five") + "'", Path("five"),
       "no disc session could be read at sector 0 of the image's 5 bytes"},
      {"build --out '" + Path("x.iso") + "' '" + Path("tree") + "' --previous '" + Path("five") +
           "' --start 0",
       Path("five"), "no disc session could be read at sector 0 of the image's 5 bytes"},
      {"list /dev/null", "/dev/null", "no disc session could be read at sector 0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Shell(MediaImg() + " " + c.args, &out), 1);
    EXPECT_EQ(Key(out, "path"), c.path) << out;
    EXPECT_EQ(Key(out, "check"), c.check) << out;
  }
  EXPECT_NE(access(Path("x.iso").c_str(), F_OK), 0);
}

// A new image's name is durable before the success line: its data synced,
// the rename, then an fsync of its folder, then result=ok.
TEST_F(MediaImgProgram, NewNameIsSyncedBeforeTheSuccessLine) {
  if (Shell("command -v strace") != 0) GTEST_SKIP() << "strace missing";
  WriteFile("tree/a.txt", "a");
  Shell("mkdir '" + Path("out") + "'");
  for (const std::string& args :
       {"build --out '" + Path("out/x.iso") + "' '" + Path("tree") + "'",
        "fat --out '" + Path("out/f.img") + "' '" + Path("tree/a.txt") + "'"}) {
    SCOPED_TRACE(args);
    std::string out;
    ASSERT_EQ(Shell("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -s 4096 -o '" + Path("trace") +
                        "' -e trace=fsync,fdatasync,rename,renameat,renameat2,write " + MediaImg() +
                        " " + args + " >/dev/null",
                    &out),
              0)
        << out;
    std::ifstream trace(Path("trace"));
    int index = 0, renamed = -1, synced = -1, success = -1;
    std::vector<std::string> lines;
    for (std::string line; std::getline(trace, line); ++index) {
      lines.push_back(line);
      if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos)
        renamed = index;
      if (line.find("fsync(") != std::string::npos &&
          line.find("<" + Path("out") + ">) = 0") != std::string::npos)
        synced = index;
      if (line.find("result=ok") != std::string::npos) success = index;
    }
    EXPECT_GE(renamed, 0) << "no rename";
    EXPECT_EQ(TestSupport::RenamedBeforeSynced(lines), std::vector<std::string>{})
        << "renamed before its data was synced";
    EXPECT_GT(synced, renamed) << "the folder is not synced after the rename";
    EXPECT_GT(success, synced) << "the success line comes before the folder's sync";
  }
}

}  // namespace
