// A volume the kernel has mounted is never written in place: every command
// that writes an existing destination where it stands (a copy onto an
// existing image or device, a copy onto itself, format, label, fix-up,
// replay, an image built or a bitmap written onto a device) is refused
// before its first write when the destination, or anything whose bytes
// meet it, is mounted, and names the mount and the device it goes
// through; the mounted volume stays whole. The disk image holds its volume
// in a partition at 1 MiB, mounted through a loop device over that range
// (the kernel's view of a partition; loop devices get no partition nodes
// in every container), and is named as the image, a loop device of the
// whole image and the partition's device. Reading commands stay allowed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "command_rows.h"
#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

constexpr const char* kMountedSbin = fstest::kSbinPath;
using fstest::Command;

// Each in-place writing command, DST the destination, SRC another volume,
// T a small tree, K an empty filter.
const char* const kInPlace[] = {
    "fsproc copy {SRC} {DST}",
    "fsproc copy {SRC} {DST} --type raw",
    "fsproc copy {DST} {DST}",
    "fsproc format {DST} --type fat16",
    "fsproc label {DST} NEW",
    "fsproc label {DST} --dirty",
    "fsproc fixup {DST} --keep {K}",
    "fsproc replay {DST}",
    "fsproc bitmap {SRC} --out {DST}",
    "mediaimg build --out {DST} {T}",
    "mediaimg fat --out {DST} {T}/t.txt",
};

// The commands that only read, given the mounted partition.
const char* const kReading[] = {
    "fsproc detect {DST}",
    "fsproc check {DST}",
    "fsproc bitmap {DST}",
    "fsproc list {DST}",
    "fsproc hash {DST}",
    "fsproc label {DST}",
    "fsproc replay {DST} --overlay",
};

// The disk image with its partition mounted while the object lives.
class MountedDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    image_ = dir_.File("disk.img");
    mnt_ = dir_.File("mnt");
    ASSERT_EQ(
        fstest::Run(std::string(kMountedSbin) + "truncate -s 40M '" + image_ + "' && printf " +
                    "'label: dos\\nstart=2048, size=61440, type=83\\n' | sfdisk -q '" + image_ +
                    "' && mkdir '" + mnt_ + "' '" + dir_.File("t") + "' && echo t > '" +
                    dir_.File("t/t.txt") + "' && : > '" + dir_.File("k") +
                    "' && mkfs.ext4 -q -F -O ^metadata_csum '" + dir_.File("src.img") + "' 8M")
            .exitCode,
        0);
    part_ = Attach("-o 1048576 --sizelimit 31457280");
    whole_ = Attach("");
    if (part_.empty() || whole_.empty()) GTEST_SKIP() << "losetup refused a loop device";
    // Inode tables made whole now: a volume mounted with them left to the
    // kernel's background thread changes its group descriptors while the
    // reading commands read it.
    ASSERT_EQ(fstest::Run(std::string(kMountedSbin) + "mkfs.ext4 -q -F -O ^metadata_csum " +
                          "-E lazy_itable_init=0,lazy_journal_init=0 " + part_)
                  .exitCode,
              0);
    if (fstest::Run("mount " + part_ + " '" + mnt_ + "'").exitCode != 0)
      GTEST_SKIP() << "ext4 cannot be mounted here";
    mounted_ = true;
    ASSERT_EQ(fstest::Run("head -c 300000 /dev/urandom > '" + mnt_ + "/data' && sync").exitCode, 0);
    data_ = fstest::Sha256(mnt_ + "/data", 0, 300000);
  }

  void TearDown() override {
    if (mounted_) fstest::Run("umount '" + mnt_ + "'");
    for (auto loop = loops_.rbegin(); loop != loops_.rend(); ++loop)
      fstest::Run(std::string(kMountedSbin) + "losetup -d " + *loop);
  }

  std::string Attach(const std::string& options) {
    const fstest::RunResult r = fstest::Run(std::string(kMountedSbin) + "losetup -f --show " +
                                            options + " '" + image_ + "'");
    if (r.exitCode != 0) return "";
    loops_.push_back(r.out.substr(0, r.out.find('\n')));
    return loops_.back();
  }

  // Unmounted, the volume is whole: its checker finds nothing and the file
  // written before reads back the same.
  void ExpectVolumeWhole() {
    ASSERT_EQ(fstest::Run("umount '" + mnt_ + "'").exitCode, 0);
    mounted_ = false;
    EXPECT_EQ(fstest::Run(std::string(kMountedSbin) + "e2fsck -fn " + part_).exitCode, 0);
    ASSERT_EQ(fstest::Run("mount -o ro " + part_ + " '" + mnt_ + "'").exitCode, 0);
    mounted_ = true;
    EXPECT_EQ(fstest::Sha256(mnt_ + "/data", 0, 300000), data_);
  }

  std::map<std::string, std::string> Words(const std::string& dst) {
    return {{"{DST}", dst},
            {"{SRC}", dir_.File("src.img")},
            {"{T}", dir_.File("t")},
            {"{K}", dir_.File("k")}};
  }

  fstest::ScratchDir dir_;
  std::string image_, mnt_, part_, whole_, data_;
  std::vector<std::string> loops_;
  bool mounted_ = false;
};

TEST_F(MountedDisk, InPlaceWritesAreRefusedNamingTheMount) {
  const std::string said = "is mounted at " + mnt_ + " through " + part_;
  for (const std::string& dst : {image_, whole_, part_}) {
    for (const char* command : kInPlace) {
      const std::string line = Command(command, Words(dst));
      SCOPED_TRACE(line);
      const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + line + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    }
  }
  ExpectVolumeWhole();
}

TEST_F(MountedDisk, ReadingCommandsStayAllowed) {
  for (const char* command : kReading) {
    const std::string line = Command(command, Words(part_));
    SCOPED_TRACE(line);
    const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + line + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  // A copy out of the mounted volume into a new file is a read of it too.
  const fstest::RunResult copy =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + Command("fsproc copy {DST} ", Words(part_)) +
                  "'" + dir_.File("out.img") + "' 2>&1; }");
  EXPECT_EQ(copy.exitCode, 0) << copy.out;
  ExpectVolumeWhole();
}

// Unmounted, the same destinations are written (the guard is no blanket
// refusal of devices); held exclusively by another opener, as a mount in
// another namespace or a mapped device holds it, they are refused again.
TEST_F(MountedDisk, HeldDeviceIsRefusedAndFreeOneWritten) {
  ASSERT_EQ(fstest::Run("umount '" + mnt_ + "'").exitCode, 0);
  mounted_ = false;
  const std::string fsproc = std::string("ASAN_OPTIONS=detect_leaks=0 ") + OV_FSPROC;
  const fstest::RunResult held = fstest::Run(
      "{ python3 -c 'import os,sys,time; fd=os.open(sys.argv[1], os.O_RDONLY|os.O_EXCL); "
      "print(\"held\", flush=True); os.system(sys.argv[2])' " +
      part_ + " \"" + fsproc + " label " + part_ + " NEW 2>&1\"; }");
  EXPECT_NE(held.out.find("is held by the kernel through " + part_), std::string::npos) << held.out;
  const fstest::RunResult label =
      fstest::Run("{ " + fsproc + " label '" + image_ + "' NEW --offset 1048576 2>&1; }");
  EXPECT_EQ(label.exitCode, 0) << label.out;
  EXPECT_EQ(fstest::Run(std::string(kMountedSbin) + "e2fsck -fn " + part_).exitCode, 0);
}

// A mount that comes while a destination device is written: the run holds
// the device exclusively from its check to its end, so the kernel refuses
// the mount, and the result is whole. Each command's first write is held
// back (strace stops the program just after it) while the mount is tried
// with the device open for writing; the device holds an ext4 volume the
// kernel would mount.
TEST_F(MountedDisk, MountDuringAWriteIsRefused) {
  ASSERT_EQ(fstest::Run("umount '" + mnt_ + "'").exitCode, 0);
  mounted_ = false;
  if (fstest::Run(std::string(kMountedSbin) + "strace -o /dev/null true").exitCode != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string sbin = kMountedSbin;
  // Each command, and how its result is judged whole.
  const std::pair<const char*, std::string> rows[] = {
      {"fsproc copy {SRC} {DST} --type raw", "cmp -n 8388608 {SRC} {DST}"},
      {"fsproc copy {SRC} {DST}", "e2fsck -fn {DST}"},
      {"fsproc format {DST} --type fat16", "fsck.fat -n {DST}"},
      {"fsproc label {DST} NEW", "e2fsck -fn {DST} && e2label {DST} | grep -qx NEW"},
      {"fsproc label {DST} --dirty", "dumpe2fs -h {DST} | grep -q 'not clean'"},
      {"fsproc fixup {DST} --keep {K}", "e2fsck -fn {DST}"},
      {"fsproc replay {DST}", "e2fsck -fn {DST}"},
      {"mediaimg fat --out {DST} {T}/t.txt", "fsck.fat -n {DST}"},
      {"mediaimg build --out {DST} {T}",
       "xorriso -indev stdio:{DST} -find / 2>&1 | grep -qi t.txt"},
  };
  for (const auto& [command, judge] : rows) {
    // Each command starts on a healthy ext4 volume.
    ASSERT_EQ(fstest::Run(sbin + "mkfs.ext4 -q -F -O ^metadata_csum " + part_).exitCode, 0);
    const std::string line = Command(command, Words(part_));
    SCOPED_TRACE(line);
    // Stopped by strace just after its first write to the device (the
    // sanitizers' own writes are write(2)s to a pipe).
    fstest::StoppedRun run{dir_.File("run.out"), dir_.File("run.pid")};
    run.Start(line, "pwrite64");
    std::string program;
    for (int round = 0; round < 12000 && program.empty() && !run.Ended(); ++round, usleep(10000))
      if (run.Stopped()) program = run.Program();
    // Stopped, it has the device open for writing (the last octal digit of
    // a descriptor's flags: 1 write-only, 2 read-write).
    if (program.empty() ||
        fstest::Run("for f in /proc/" + program + "/fdinfo/*; do [ \"$(readlink /proc/" + program +
                    "/fd/${f##*/})\" = " + part_ + " ] && grep -q '^flags:.*[12]$' $f && " +
                    "exit 0; done; exit 1")
                .exitCode != 0) {
      ADD_FAILURE() << "the device was never seen open for writing: " << run.Wait();
      continue;
    }
    const fstest::RunResult mount =
        fstest::Run("{ mount -t ext4 " + part_ + " '" + mnt_ + "' 2>&1; }");
    if (mount.exitCode == 0) {
      mounted_ = true;
      ADD_FAILURE() << "mounted while written";
      fstest::Run("umount '" + mnt_ + "'");
      mounted_ = false;
    }
    // Refused for the run's claim, not for what its first write changed.
    EXPECT_NE(mount.out.find("busy"), std::string::npos) << mount.out;
    const std::string said = run.Wait();
    EXPECT_NE(said.find("exit=0"), std::string::npos) << said;
    const std::string check = fstest::FillWords(judge, Words(part_));
    EXPECT_EQ(fstest::Run(sbin + check).exitCode, 0) << check;
  }
}

// A file destination cannot be held as a device is: a loop device attached
// to it and mounted while it is written, or a program that takes no lock
// opening it for writing. The run cannot keep either out, but it does not
// call the result a success: the mounted file system will write its own
// blocks over it, and the other program may have written between the
// run's writes. Each command's first write is held back (strace delays it)
// while the loop is attached and mounted, or the file opened.
TEST(FileDestination, MountedWhileWrittenIsNoSuccess) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  const std::string sbin = kMountedSbin;
  if (fstest::Run(sbin + "strace -o /dev/null true").exitCode != 0)
    GTEST_SKIP() << "strace cannot trace here";
  fstest::ScratchDir dir;
  const std::string dst = dir.File("dst.img"), src = dir.File("src.img"), mnt = dir.File("m");
  ASSERT_EQ(fstest::Run(sbin + "mkdir '" + mnt + "' && truncate -s 16M '" + src +
                        "' && mkfs.ext4 -q -F -O ^metadata_csum '" + src + "'")
                .exitCode,
            0);
  const std::map<std::string, std::string> words = {{"{SRC}", src}, {"{DST}", dst}};
  for (const bool opened : {false, true})
    for (const char* command : {"fsproc copy {SRC} {DST}", "fsproc format {DST} --type fat16",
                                "fsproc label {DST} NEW"}) {
      SCOPED_TRACE(opened ? "opened for writing meanwhile" : "mounted meanwhile");
      ASSERT_EQ(fstest::Run(sbin + "rm -f '" + dst + "' && truncate -s 16M '" + dst +
                            "' && mkfs.ext4 -q -F -O ^metadata_csum '" + dst + "'")
                    .exitCode,
                0);
      const std::string line = Command(command, words);
      SCOPED_TRACE(line);
      fstest::StoppedRun run{dir.File("run.out"), dir.File("run.pid")};
      run.Start(line, "pwrite64");
      std::string program;
      for (int round = 0; round < 12000 && program.empty() && !run.Ended(); ++round, usleep(10000))
        if (run.Stopped()) program = run.Program();
      ASSERT_FALSE(program.empty()) << run.Wait();
      if (opened) {
        const std::string holder =
            fstest::Run("( exec sleep 60 <> '" + dst + "' ) > /dev/null 2>&1 & echo $!").out;
        const std::string holderPid = holder.substr(0, holder.find('\n'));
        // Once it is sleep, it has the file open (the shell opens it first).
        fstest::Run("for i in $(seq 2000); do [ \"$(cat /proc/" + holderPid +
                    "/comm 2>/dev/null)\" = sleep ] && break; sleep 0.02; done");
        const std::string said = run.Wait();
        fstest::Run("kill " + holderPid);
        EXPECT_NE(said.find("exit=1"), std::string::npos) << said;
        EXPECT_NE(said.find("is open for writing in sleep (process " + holderPid +
                            ") (opened while it was written); writing had begun"),
                  std::string::npos)
            << said;
        continue;
      }
      const fstest::RunResult loop = fstest::Run(sbin + "losetup -f --show '" + dst + "'");
      ASSERT_EQ(loop.exitCode, 0);
      const std::string device = loop.out.substr(0, loop.out.find('\n'));
      const bool mounted =
          fstest::Run("mount -t ext4 -o ro " + device + " '" + mnt + "'").exitCode == 0;
      const std::string said = run.Wait();
      fstest::Run("umount '" + mnt + "' 2>/dev/null; " + sbin + "losetup -d " + device);
      ASSERT_TRUE(mounted) << "the volume was not mounted while written";
      EXPECT_NE(said.find("exit=1"), std::string::npos) << said;
      EXPECT_NE(said.find("(mounted while it was written); writing had begun"), std::string::npos)
          << said;
    }
}

// A disk with a partition is written whole (a copy onto it, a format)
// while nothing holds the partition: the run's own claim of the disk does
// not count as the partition's holder (the kernel refuses to claim a
// partition of a disk another descriptor has claimed). Mounted, or held
// exclusively by another process, the partition still refuses the disk.
TEST(PartitionedDisk, WrittenWholeUnlessAPartitionIsHeld) {
  if (getuid() != 0) GTEST_SKIP() << "loop devices and partitions need root";
  if (!fstest::HaveTool("addpart")) GTEST_SKIP() << "addpart missing";
  const std::string sbin = kMountedSbin;
  fstest::ScratchDir dir;
  const std::string image = dir.File("disk.img"), src = dir.File("src.img"), mnt = dir.File("m");
  const std::string held = dir.File("held");
  ASSERT_EQ(fstest::Run(sbin + "truncate -s 48M '" + image + "' && mkdir '" + mnt +
                        "' && mkfs.ext4 -q -F -O ^metadata_csum '" + src + "' 8M")
                .exitCode,
            0);
  const fstest::RunResult attached = fstest::Run(sbin + "losetup -f --show '" + image + "'");
  if (attached.exitCode != 0) GTEST_SKIP() << "losetup refused a loop device";
  const std::string disk = attached.out.substr(0, attached.out.find('\n'));
  const std::string part = disk + "p1";
  struct Undo {
    std::string disk, mnt;
    ~Undo() {
      // A partition added by hand outlives its loop device unless taken
      // away first, and cannot be while its holder lives. (The pattern's
      // brackets keep pkill from matching, and ending, the shell that runs
      // it.)
      fstest::Run("umount '" + mnt + "' 2>/dev/null; pkill -f '[o]v_hold_partition'; " +
                  "for i in $(seq 50); do pgrep -f '[o]v_hold_partition' >/dev/null || break; " +
                  "sleep 0.1; done; delpart " + disk + " 1 2>/dev/null");
      fstest::Run(std::string(kMountedSbin) + "losetup -d " + disk);
    }
  } undo{disk, mnt};
  if (fstest::Run("addpart " + disk + " 1 2048 40960 && test -b " + part).exitCode != 0)
    GTEST_SKIP() << "no partition node for " << disk;
  const std::string fsproc = OV_FSPROC;
  const struct {
    const char* what;
    std::string hold;  // shell words that hold the partition, "" for none
    int exit;
    const char* said;
  } rows[] = {
      {"free", "", 0, "result=0x0"},
      {"mounted", sbin + "mkfs.ext4 -q -F " + part + " && mount " + part + " '" + mnt + "'", 2,
       " is mounted at "},
      // The holder makes its mark file once it has the partition open, and
      // the row waits for the mark: a holder still starting would let the
      // run through.
      {"held by another process",
       "umount '" + mnt + "' && rm -f '" + held +
           "' && { python3 -c 'import os, sys, time; "
           "os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL); open(sys.argv[2], \"w\").close(); "
           "time.sleep(60)' " +
           part + " '" + held +
           "' ov_hold_partition >/dev/null 2>&1 & } && for i in $(seq 1200); "
           "do [ -e '" +
           held + "' ] && exit 0; sleep 0.05; done; exit 1",
       2, " is held by the kernel through "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.hold.empty()) {
      ASSERT_EQ(fstest::Run(row.hold).exitCode, 0);
    }
    for (const std::string& command :
         {fsproc + " copy '" + src + "' " + disk, fsproc + " format " + disk + " --type fat32"}) {
      SCOPED_TRACE(command);
      const fstest::RunResult r =
          fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + command + " 2>&1; }");
      EXPECT_EQ(r.exitCode, row.exit) << r.out;
      EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
    }
  }
}

// What the kernel holds without a loop device between: an erofs image
// mounted straight from its file, and a swap file. Each is refused before
// any write, naming what holds it, and its bytes stay as they were.
TEST(KernelHeldFile, RefusedWithoutALoopDevice) {
  if (getuid() != 0) GTEST_SKIP() << "mounts and swap need root";
  const std::string sbin = kMountedSbin;
  fstest::ScratchDir dir;
  const std::string image = dir.File("held.img"), mnt = dir.File("m"), t = dir.File("t");
  ASSERT_EQ(
      fstest::Run("mkdir -p '" + mnt + "' '" + t + "' && echo t > '" + t + "/t.txt'").exitCode, 0);
  const struct {
    const char* what;
    std::string make, undo;
    const char* said;
  } holders[] = {
      // mount(8) would put a loop device between: the call itself does not.
      {"an erofs image mounted from its file",
       "mkfs.erofs '" + image + "' '" + t + "' >/dev/null && python3 -c 'import ctypes, sys; " +
           "sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), sys.argv[2].encode(), " +
           "b\"erofs\", 1, None) != 0)' '" + image + "' '" + mnt + "'",
       "umount '" + mnt + "'", " is mounted at "},
      {"an active swap file",
       "rm -f '" + image + "' && dd if=/dev/zero of='" + image +
           "' bs=1M count=16 status=none && chmod 600 '" + image + "' && mkswap '" + image +
           "' >/dev/null && swapon '" + image + "'",
       "swapoff '" + image + "'", " is in use as swap space ("},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.what);
    if (fstest::Run(sbin + h.make + " 2>/dev/null").exitCode != 0) {
      std::cout << "not here: " << h.what << "\n";
      continue;
    }
    const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
    const std::vector<std::string> commands = {"fsproc format {DST} --type fat16",
                                               "fsproc label {DST} NEW",
                                               "mediaimg fat --out {DST} " + t + "/t.txt"};
    for (const std::string& command : commands) {
      const std::string line = Command(command, {{"{DST}", image}});
      SCOPED_TRACE(line);
      const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + line + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find(h.said), std::string::npos) << r.out;
    }
    // Read from the volume, the image is refused for that input, by what
    // the input lies on (the mount table would refuse it without naming
    // the input).
    if (h.said == std::string(" is mounted at ")) {
      const std::string line =
          Command("mediaimg fat --out {DST} {IN}", {{"{DST}", image}, {"{IN}", mnt + "/t.txt"}});
      SCOPED_TRACE(line);
      const fstest::RunResult r = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + line + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("shares bytes with FILE " + mnt + "/t.txt"), std::string::npos) << r.out;
    }
    EXPECT_EQ(fstest::Run(sbin + h.undo).exitCode, 0);
    EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
  }
}

}  // namespace
