// What a refused output is held by, said as it is: a swap file as swap
// space (not a mounted volume), a name a file is bound over by that mount,
// a file a loop device holds by that loop device (where a FUSE volume
// whose backing cannot be seen may be served from anything open), an
// external ext4 journal by the mount it serves. And a /proc that hides
// processes (hidepid) never makes a scan of them complete: a FUSE server
// out of sight is not taken for ended, and a holder out of sight is named
// as one.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "command_rows.h"
#include "fs_test_support.h"
#include "support/private_mounts.h"

namespace {

using fstest::AttachLoop;
using fstest::Said;
using fstest::Undo;
constexpr const char* kHeldSbin = fstest::kSbinPath;

// Each refusal names what holds the output, and its bytes stay.
TEST(HeldOutput, RefusalsNameWhatHoldsIt) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices, mounts and swap need root";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File("");
  const std::string src = d + "src.img", looped = d + "looped.img", journal = d + "journal.img",
                    volume = d + "volume.img", swap = d + "swap.img", mnt = d + "mnt";
  ASSERT_EQ(
      fstest::Run(std::string(kHeldSbin) + "mkdir -p '" + mnt + "' && for f in '" + src + "' '" +
                  looped + "'; do mkfs.ext4 -q -F -O ^metadata_csum \"$f\" 4M || exit 1; " +
                  "done && mkfs.ext4 -q -F -O journal_dev -b 4096 '" + journal + "' 8M && " +
                  "truncate -s 16M '" + volume + "' && dd if=/dev/zero of='" + swap +
                  "' bs=1M count=4 status=none && chmod 600 '" + swap + "' && mkswap '" + swap +
                  "' >/dev/null")
          .exitCode,
      0);
  struct Row {
    std::string line;
    std::string file;  // whose bytes stay
    std::string said;
    std::string notSaid;
  };
  std::vector<Row> rows;
  std::map<std::string, std::string> words = {{"{SRC}", src}};
  const std::string loop = AttachLoop(looped, &undo);
  if (loop.empty()) GTEST_SKIP() << "losetup refused a loop device";
  // Beside a FUSE volume whose server holds nothing between requests, a
  // file written in place may be what it serves from while anything has
  // it open: here its loop device.
  const std::string served = d + "served", at = d + "at";
  const bool perRequest =
      TestSupport::EnterPrivateMounts().empty() &&
      fstest::Run("mkdir -p '" + served + "' '" + at + "' && '" +
                  TestSupport::BinaryPath("ov_fusepass") + "' '" + served + "' '" + at + "'")
              .exitCode == 0;
  if (perRequest) {
    undo.lines.push_back("fusermount -u '" + at + "'");
    for (const char* line : {"fsproc label {FILE} NEW", "fsproc copy {SRC} {FILE}"})
      rows.push_back({std::string(line), looped, ", and it is held open by the loop device " + loop,
                      "open elsewhere"});
  } else {
    std::cout << "not here: a FUSE volume of the pass-through server\n";
  }
  const std::string journalLoop = AttachLoop(journal, &undo),
                    volumeLoop = AttachLoop(volume, &undo);
  ASSERT_FALSE(journalLoop.empty() || volumeLoop.empty());
  // Made whole at once and synced once mounted, so that the kernel has
  // nothing left to commit to the journal while the rows look at its bytes
  // (its lazy inode-table zeroing would write there).
  if (fstest::Run(std::string(kHeldSbin) + "mkfs.ext4 -q -F -b 4096 -O ^metadata_csum " +
                  "-E lazy_itable_init=0 -J device=" + journalLoop + " " + volumeLoop +
                  " && mount -o noinit_itable " + volumeLoop + " '" + mnt + "' && sync")
          .exitCode == 0) {
    undo.lines.push_back("umount '" + mnt + "'");
    const std::string said =
        " is mounted at " + mnt + " through " + journalLoop + " (its external journal)";
    rows.push_back({"fsproc format " + journalLoop + " --type fat16", journal, journalLoop + said,
                    "where this process cannot see it"});
    rows.push_back({"fsproc label {JOURNAL} NEW", journal, journal + said,
                    "where this process cannot see it"});
  } else {
    std::cout << "not here: an external ext4 journal (the mount was refused)\n";
  }
  if (fstest::Run(std::string(kHeldSbin) + "swapon '" + swap + "'").exitCode == 0) {
    undo.lines.push_back("swapoff '" + swap + "'");
    rows.push_back({"fsproc bitmap {SRC} --out {SWAP}", swap,
                    "is in use as swap space (" + swap + "): refused before any write, as the " +
                        "kernel would go on swapping to a file that is gone",
                    "mounted volume"});
    rows.push_back({"fsproc label {SWAP} NEW", swap,
                    "is in use as swap space (" + swap + "): refused before any write, as the " +
                        "kernel writes its swap pages there",
                    "unmount"});
  } else {
    std::cout << "not here: a swap file (swapon was refused)\n";
  }
  // A file bound over another's name: that name cannot be replaced (the
  // kernel refuses the rename), so nothing is written and the mount is
  // named, not a write said to have begun.
  const std::string bound = d + "bound.img", under = d + "under.img";
  if (fstest::Run(": > '" + bound + "' && head -c 65536 /dev/urandom > '" + under +
                  "' && mount --bind '" + under + "' '" + bound + "'")
          .exitCode == 0) {
    undo.lines.push_back("umount '" + bound + "'");
    for (const char* line :
         {"fsproc bitmap {SRC} --out {BOUND}", "mediaimg fat --out {BOUND} {SRC}"})
      rows.push_back({line, under, bound + " is mounted at " + bound + " (", "writing had begun"});
  } else {
    std::cout << "not here: a file bound over another (mount --bind)\n";
  }
  words["{BOUND}"] = bound;
  words["{FILE}"] = looped;
  words["{JOURNAL}"] = journal;
  words["{SWAP}"] = swap;
  for (const Row& row : rows) {
    const std::string line = fstest::Command(row.line, words);
    SCOPED_TRACE(line);
    const std::string before = fstest::Sha256(row.file, 0, fstest::FileBytes(row.file));
    const fstest::RunResult r = Said(line);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(row.notSaid), std::string::npos) << r.out;
    EXPECT_EQ(fstest::Sha256(row.file, 0, fstest::FileBytes(row.file)), before);
  }
  // Beside that FUSE volume, a file the run itself was given a descriptor
  // of (`3<>`) is its own where no other process has it open (every
  // process is in sight here), as its hold of the output takes it; shared
  // with another process (the shell that started it keeps it), it is open
  // there, named.
  if (!perRequest) return;
  const std::string label = fstest::Command("fsproc label {SRC} NEW", words);
  const fstest::RunResult own =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 exec " + label + " 3<> '" + src + "' 2>&1; }");
  EXPECT_EQ(own.exitCode, 0) << own.out;
  const fstest::RunResult shared = Said(label + " 3<> '" + src + "'");
  EXPECT_EQ(shared.exitCode, 2) << shared.out;
  EXPECT_NE(shared.out.find(", and it is open in sh (process "), std::string::npos) << shared.out;
}

// /proc mounted with hidepid=invisible in a mount namespace of the test's
// own: an unprivileged user's run sees none of root's processes, fuse2fs
// among them. The volume's server is then out of sight, not ended: an
// output it may serve from is refused beside an input on its volume
// (with the ordinary /proc, its server is seen and the same output is
// refused as what it serves from); a new file elsewhere is still made.
TEST(HiddenProcesses, ServerOutOfSightIsNotTakenForEnded) {
  if (getuid() != 0 || !TestSupport::EnterPrivateMounts().empty())
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  if (!fstest::HaveTool("setpriv")) GTEST_SKIP() << "setpriv missing";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File(""), outer = d + "outer.img", tree = d + "tree", mnt = d + "fmnt",
                    other = d + "new.bin";
  ASSERT_EQ(fstest::Run(std::string(kHeldSbin) + "mkdir -p '" + tree + "' '" + mnt +
                        "' && mkfs.ext4 -q -F -O ^metadata_csum '" + tree + "/inner.img' 2M && " +
                        "mkfs.ext4 -q -F -O ^metadata_csum -d '" + tree + "' '" + outer +
                        "' 8M && chmod 0777 '" + d + "' && chown 65534:65534 '" + outer + "'")
                .exitCode,
            0);
  if (fstest::Run(std::string(kHeldSbin) + "fuse2fs '" + outer + "' '" + mnt +
                  "' -o allow_other,ro")
          .exitCode != 0)
    GTEST_SKIP() << "fuse2fs cannot mount here";
  undo.lines.push_back("umount -l '" + mnt + "'");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
    GTEST_SKIP() << "/proc cannot be mounted with hidepid here";
  const std::string user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::map<std::string, std::string> words = {
      {"{IN}", mnt + "/inner.img"}, {"{OUTER}", outer}, {"{NEW}", other}};
  const std::string before = fstest::Sha256(outer, 0, 8 << 20);
  const fstest::RunResult refused =
      Said(user + fstest::Command("fsproc bitmap {IN} --out {OUTER}", words));
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("no process serving it can be examined here"), std::string::npos)
      << refused.out;
  EXPECT_EQ(fstest::Sha256(outer, 0, 8 << 20), before);
  const fstest::RunResult made =
      Said(user + fstest::Command("fsproc bitmap {IN} --out {NEW}", words));
  EXPECT_EQ(made.exitCode, 0) << made.out;
}

// Holders out of sight of an unprivileged run (root's processes, which
// /proc mounted hidepid=invisible hides from it) are named alike,
// whatever they hold: a lock a process took for itself says no number of
// a process the user cannot find, and a writer the kernel's lease meets
// may have the file open or mapped (a mapping outlives its descriptor).
TEST(HiddenProcesses, HolderOutOfSightIsNamedAlike) {
  if (getuid() != 0 || !TestSupport::EnterPrivateMounts().empty())
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  if (!fstest::HaveTool("setpriv")) GTEST_SKIP() << "setpriv missing";
  fstest::ScratchDir dir;
  const std::string d = dir.File(""), image = d + "held.img", file = d + "t.txt";
  ASSERT_EQ(fstest::Run(std::string(kHeldSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + image +
                        "' 4M && echo text > '" + file + "' && chmod 0777 '" + d +
                        "' && chmod 0644 '" + file + "' && chown 65534:65534 '" + image + "'")
                .exitCode,
            0);
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
    GTEST_SKIP() << "/proc cannot be mounted with hidepid here";
  const std::string unseen = " a process this one cannot see";
  struct Row {
    std::string hold;  // python: what root's process takes of the file p
    std::string said;
  };
  const Row rows[] = {
      {"f = open(p, 'rb'); fcntl.lockf(f, fcntl.LOCK_SH, 1, 100)",
       " is locked for reading by" + unseen + ", over bytes 100-100"},
      {"f = open(p, 'r+b')", " is open or mapped for writing in" + unseen},
      // (Through the C library: Python's own mmap keeps a copy of the
      // descriptor.)
      {"import ctypes; c = ctypes.CDLL(None); c.mmap.restype = ctypes.c_void_p; "
       "c.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, "
       "ctypes.c_int, ctypes.c_long]; f = os.open(p, os.O_RDWR); "
       "assert c.mmap(None, 4096, 3, 1, f, 0) not in (None, 2**64 - 1); os.close(f)",
       " is open or mapped for writing in" + unseen},
  };
  const std::string user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::map<std::string, std::string> words = {{"{IMG}", image}, {"{T}", file}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hold);
    const std::string holder = fstest::StartPythonHolder(d, "p = '" + image + "'; " + row.hold);
    ASSERT_FALSE(holder.empty()) << "the holder did not start";
    for (const char* line : {"fsproc label {IMG} NEW", "mediaimg fat --out {IMG} {T}"}) {
      const fstest::RunResult r = Said(user + fstest::Command(line, words));
      EXPECT_EQ(r.exitCode, 1) << line << "\n" << r.out;
      EXPECT_NE(r.out.find(image + row.said), std::string::npos) << line << "\n" << r.out;
      EXPECT_EQ(r.out.find("(process "), std::string::npos) << line << "\n" << r.out;
    }
    fstest::StopHolder(holder);
  }
}

}  // namespace
