// What a file lies on when it is reached through more than one layer of
// serving: an overlay whose lower or upper folder is on a FUSE volume, a
// FUSE volume whose server runs in another mount namespace, and a
// pass-through server that opens its backing file for each request alone
// (holding nothing between requests). In every case an output on what
// holds an input's bytes is refused before any write and the input keeps
// its bytes; where the backing cannot be learned (the per-request server)
// an existing file beside the input is refused with that reason, and so is
// a write in place while a loop device over a file of that volume is
// mounted, or onto a file or device that another process holds open. A new
// file elsewhere is still made. A volume whose server has ended serves
// nothing, and holds nothing back.
//
// Each test runs in a mount namespace of its own, so that the volumes it
// mounts stay out of other tests' sight, and alone: a loop device over a
// file of a volume whose backing cannot be seen, mounted, holds back every
// write in place on the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command_rows.h"
#include "fs_test_support.h"
#include "support/private_mounts.h"
#include "support/source_paths.h"

namespace {

using fstest::Said;
using fstest::Undo;
constexpr const char* kSbin = fstest::kSbinPath;

// Moves this test's process into a private mount namespace; false where
// the machine refuses it.
bool PrivateMounts() {
  return getuid() == 0 && TestSupport::EnterPrivateMounts().empty();
}

struct Row {
  const char* line;
  int exit;          // 2: refused; 0: made
  const char* said;  // a part of the refusal, or ""
};

void RunRows(const std::vector<Row>& rows, const std::map<std::string, std::string>& words) {
  for (const Row& row : rows) {
    const std::string line = fstest::Command(row.line, words);
    SCOPED_TRACE(line);
    const fstest::RunResult r = Said(line);
    EXPECT_EQ(r.exitCode, row.exit) << r.out;
    EXPECT_NE(r.out.find(row.said), std::string::npos) << r.out;
  }
}

// An overlay whose lower folder lies on a fuse2fs volume (its files carry
// a device number of their own, which names no mount), and one whose upper
// folder lies on a pass-through FUSE volume: the overlay's file is followed
// to the layer's file and to what serves it, and the layer's file to the
// overlay's, so a copy between them either way is refused.
TEST(FuseLayers, OverlayOverFuseVolumes) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File(""), fum = d + "fum", ovl = d + "ovl", ps = d + "ps",
                    pt = d + "pt", ovu = d + "ovu", outer = d + "outer.img";
  ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkdir -p '" + d + "c/low' '" + fum + "' '" + ovl +
                        "' '" + d + "empty' '" + ps + "/up' '" + ps + "/wk' '" + pt + "' '" + ovu +
                        "' '" + d + "lo' && mkfs.ext4 -q -F -O ^metadata_csum '" + d +
                        "c/low/in.img' 2M && truncate -s 24M '" + outer +
                        "' && mkfs.ext4 -q -F -d '" + d + "c' '" + outer + "'")
                .exitCode,
            0);
  if (fstest::Run(std::string(kSbin) + "fuse2fs '" + outer + "' '" + fum + "'").exitCode != 0)
    GTEST_SKIP() << "fuse2fs cannot mount here";
  undo.lines.push_back("fusermount -u '" + fum + "'");
  if (fstest::Run("mount -t overlay overlay -o 'lowerdir=" + fum + "/low:" + d + "empty' '" + ovl +
                  "'")
          .exitCode != 0)
    GTEST_SKIP() << "an overlay over a FUSE volume cannot be mounted here";
  undo.lines.push_back("umount '" + ovl + "'");
  const std::string pass = TestSupport::BinaryPath("ov_fusepass");
  const bool upper = fstest::Run("'" + pass + "' '" + ps + "' '" + pt + "'").exitCode == 0;
  if (upper) {
    undo.lines.push_back("fusermount -u '" + pt + "'");
    ASSERT_EQ(fstest::Run("mount -t overlay overlay -o 'lowerdir=" + d + "lo,upperdir=" + pt +
                          "/up,workdir=" + pt + "/wk' '" + ovu + "' && cp '" + d +
                          "c/low/in.img' '" + ovu + "/in.img'")
                  .exitCode,
              0);
    undo.lines.push_back("umount '" + ovu + "'");
  }
  const std::string lower = fstest::Sha256(fum + "/low/in.img", 0, 2 << 20);
  const std::map<std::string, std::string> words = {
      {"{OVL}", ovl + "/in.img"}, {"{LOW}", fum + "/low/in.img"}, {"{OUTER}", outer},
      {"{OVU}", ovu + "/in.img"}, {"{UP}", pt + "/up/in.img"},    {"{UPB}", ps + "/up/in.img"},
      {"{NEW}", d + "new.bin"}};
  RunRows({{"fsproc bitmap {OVL} --out {LOW}", 2, "shares bytes with IMAGE"},
           {"fsproc copy {OVL} {LOW} --type raw", 2, "shares bytes with"},
           {"fsproc bitmap {LOW} --out {OVL}", 2, "shares bytes with IMAGE"},
           {"fsproc bitmap {OVL} --out {OUTER}", 2, "shares bytes with IMAGE"},
           {"mediaimg fat --out {LOW} {OVL}", 2, "refused"},
           {"fsproc bitmap {OVL} --out {NEW}", 0, ""}},
          words);
  EXPECT_EQ(fstest::Sha256(fum + "/low/in.img", 0, 2 << 20), lower);
  if (!upper) {
    std::cout << "not here: an overlay upper folder on a pass-through FUSE volume\n";
    return;
  }
  const std::string up = fstest::Sha256(ps + "/up/in.img", 0, 2 << 20);
  RunRows({{"fsproc bitmap {OVU} --out {UP}", 2, "shares bytes with IMAGE"},
           {"fsproc bitmap {UP} --out {OVU}", 2, "shares bytes with IMAGE"},
           {"fsproc bitmap {OVU} --out {UPB}", 2, "whose backing cannot be seen"}},
          words);
  EXPECT_EQ(fstest::Sha256(ps + "/up/in.img", 0, 2 << 20), up);
}

// fuse2fs started in a mount namespace of its own, its mount propagated
// here or not (then its files are reached through /proc/PID/root): its
// server is found by its descriptor of /dev/fuse all the same, and the
// image it serves is neither replaced nor written in place.
TEST(FuseLayers, ServerInAnotherMountNamespace) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  for (const bool propagated : {false, true}) {
    SCOPED_TRACE(propagated ? "propagated" : "not propagated");
    fstest::ScratchDir dir;
    Undo undo;
    const std::string d = dir.File(""), image = d + "o.img", mnt = d + "ns/mnt";
    ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkdir -p '" + d + "c/low' '" + mnt +
                          "' && mkfs.ext4 -q -F -O ^metadata_csum '" + d +
                          "c/low/in.img' 2M && truncate -s 24M '" + image +
                          "' && mkfs.ext4 -q -F -d '" + d + "c' '" + image + "'")
                  .exitCode,
              0);
    std::string unshare = "unshare -m --propagation private ";
    if (propagated) {
      ASSERT_EQ(fstest::Run("mount --bind '" + d + "ns' '" + d + "ns' && mount --make-shared '" +
                            d + "ns'")
                    .exitCode,
                0);
      undo.lines.push_back("umount -l '" + d + "ns'");
      unshare = "unshare -m --propagation unchanged ";
    }
    if (fstest::Run(std::string(kSbin) + unshare + "fuse2fs '" + image + "' '" + mnt + "'")
            .exitCode != 0)
      GTEST_SKIP() << "fuse2fs cannot mount in another namespace here";
    const fstest::RunResult pid = fstest::Run(
        "for p in $(pgrep -x fuse2fs); do tr '\\0' ' ' < /proc/$p/cmdline | grep -qF '" + image +
        "' && echo $p; done");
    ASSERT_FALSE(pid.out.empty());
    const std::string server = pid.out.substr(0, pid.out.find('\n'));
    undo.lines.push_back(propagated ? "fusermount -u '" + mnt + "'" : "kill " + server);
    const std::string in = (propagated ? mnt : "/proc/" + server + "/root" + mnt) + "/low/in.img";
    const std::string before = fstest::Sha256(in, 0, 2 << 20);
    RunRows({{"fsproc bitmap {IN} --out {IMG}", 2, "shares bytes with IMAGE"},
             {"mediaimg fat --out {IMG} {IN}", 2, "refused"},
             {"fsproc label {IMG} NEW", 2,
              propagated ? "is mounted at" : "mounted where this process cannot see it"},
             {"fsproc bitmap {IN} --out {NEW}", 0, ""}},
            {{"{IN}", in}, {"{IMG}", image}, {"{NEW}", d + "new.bin"}});
    EXPECT_EQ(fstest::Sha256(in, 0, 2 << 20), before);
  }
}

// A pass-through server that opens the backing file for each request
// alone: between requests it holds nothing, so what it serves from cannot
// be learned. An existing file beside an input on it is refused with that
// reason; and while a loop device over one of its files is mounted, a file
// written in place may be what that mount writes through.
TEST(FuseLayers, PerRequestServer) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File(""), ps = d + "ps", pt = d + "pt", backing = ps + "/disk.img";
  ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkdir -p '" + ps + "' '" + pt + "' '" + d +
                        "lm' && mkfs.ext4 -q -F -O ^metadata_csum '" + backing + "' 4M")
                .exitCode,
            0);
  if (fstest::Run("'" + TestSupport::BinaryPath("ov_fusepass") + "' '" + ps + "' '" + pt + "'")
          .exitCode != 0)
    GTEST_SKIP() << "the pass-through server cannot mount here";
  undo.lines.push_back("fusermount -u '" + pt + "'");
  const std::string before = fstest::Sha256(backing, 0, 4 << 20);
  const std::map<std::string, std::string> words = {
      {"{IN}", pt + "/disk.img"}, {"{BACK}", backing}, {"{NEW}", d + "new.bin"}};
  const char* unseen = "holds nothing it could serve it from between requests";
  RunRows({{"fsproc bitmap {IN} --out {BACK}", 2, unseen},
           {"fsproc copy {IN} {BACK}", 2, unseen},
           {"mediaimg fat --out {BACK} {IN}", 2, unseen},
           {"fsproc bitmap {IN} --out {NEW}", 0, ""}},
          words);
  EXPECT_EQ(fstest::Sha256(backing, 0, 4 << 20), before);
  // A device apart from the volume is written in place while no other
  // process has it open (the server might read it only through an open of
  // its own), and refused while one does, naming it.
  {
    const std::string apart = d + "apart.img";
    ASSERT_EQ(
        fstest::Run(std::string(kSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + apart + "' 4M")
            .exitCode,
        0);
    const fstest::RunResult loop =
        fstest::Run(std::string(kSbin) + "losetup -f --show '" + apart + "'");
    ASSERT_EQ(loop.exitCode, 0) << loop.out;
    Undo detach;
    detach.lines.push_back("losetup -d " + loop.out.substr(0, loop.out.find('\n')));
    std::map<std::string, std::string> device = words;
    device["{DEV}"] = loop.out.substr(0, loop.out.find('\n'));
    RunRows({{"fsproc label {DEV} FREE", 0, "result=0x0"}}, device);
    const std::string held =
        "{ exec 7<" + device["{DEV}"] + "; sleep 30; } >/dev/null 2>&1 & echo $!";
    const fstest::RunResult holder = fstest::Run(held);
    ASSERT_EQ(holder.exitCode, 0);
    detach.lines.push_back("kill " + holder.out.substr(0, holder.out.find('\n')));
    RunRows({{"fsproc label {DEV} HELD", 2, "and it is open in sleep (process "}}, device);
    EXPECT_EQ(fstest::Run("e2label " + device["{DEV}"]).out, "FREE\n");
  }
  const fstest::RunResult loop =
      fstest::Run(std::string(kSbin) + "losetup -f --show '" + pt + "/disk.img'");
  if (loop.exitCode != 0) {
    std::cout << "not here: a loop device over a file of the volume (losetup refused)\n";
    return;
  }
  const std::string dev = loop.out.substr(0, loop.out.find('\n'));
  undo.lines.push_back("losetup -d " + dev);
  ASSERT_EQ(
      fstest::Run("mount " + dev + " '" + d + "lm' && echo x > '" + d + "lm/x' && sync").exitCode,
      0);
  undo.lines.push_back("umount '" + d + "lm'");
  RunRows({{"fsproc label {BACK} NEW", 2, "from, which is mounted at"},
           {"fsproc replay {BACK}", 2, unseen}},
          words);
  ASSERT_EQ(fstest::Run("umount '" + d + "lm'").exitCode, 0);
  undo.lines.pop_back();
  EXPECT_EQ(fstest::Run(std::string(kSbin) + "e2fsck -fn '" + backing + "'").exitCode, 0);
}

// A FUSE volume whose server was killed stays in the mount table, every
// access to it failing: it serves nothing, so writes in place beside it
// are made, onto a device and onto a file that this test holds open.
TEST(FuseLayers, VolumeWhoseServerEndedHoldsNothingBack) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File(""), served = d + "served.img", mnt = d + "mnt",
                    file = d + "file.img", dev = d + "dev.img";
  ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkdir -p '" + mnt + "' && for f in '" + served +
                        "' '" + file + "' '" + dev +
                        "'; do mkfs.ext4 -q -F -O ^metadata_csum \"$f\" 4M || exit 1; done")
                .exitCode,
            0);
  if (fstest::Run(std::string(kSbin) + "fuse2fs '" + served + "' '" + mnt + "'").exitCode != 0)
    GTEST_SKIP() << "fuse2fs cannot mount here";
  undo.lines.push_back("umount -l '" + mnt + "'");
  const fstest::RunResult loop =
      fstest::Run(std::string(kSbin) + "losetup -f --show '" + dev + "'");
  ASSERT_EQ(loop.exitCode, 0) << loop.out;
  const std::string device = loop.out.substr(0, loop.out.find('\n'));
  undo.lines.push_back("losetup -d " + device);
  // (The pattern's brackets keep it from matching the shell that runs it.)
  ASSERT_EQ(fstest::Run("pkill -9 -f '[f]use2fs " + served + "'").exitCode, 0);
  ASSERT_NE(fstest::Run("ls '" + mnt + "' 2>&1").exitCode, 0) << "the volume still answers";
  const std::map<std::string, std::string> words = {{"{DEV}", device}, {"{FILE}", file}};
  RunRows({{"fsproc label {DEV} AFTER", 0, "result=0x0"}}, words);
  std::FILE* open = std::fopen(file.c_str(), "rb");
  ASSERT_NE(open, nullptr);
  RunRows({{"fsproc label {FILE} AFTER", 0, "result=0x0"}}, words);
  std::fclose(open);
  EXPECT_EQ(fstest::Run("e2label " + device).out, "AFTER\n");
  EXPECT_EQ(fstest::Run("e2label '" + file + "'").out, "AFTER\n");
}

// A FUSE server that is stopped (a debugger, SIGSTOP) answers nothing:
// every access to its volume waits. A write elsewhere never touches the
// volume, and runs to its end.
TEST(FuseLayers, StoppedServerHoldsNoOtherWriteBack) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  fstest::ScratchDir dir;
  Undo undo;
  const std::string d = dir.File(""), served = d + "served.img", mnt = d + "mnt",
                    other = d + "other.img";
  ASSERT_EQ(fstest::Run(std::string(kSbin) + "mkdir -p '" + mnt + "' && mkfs.ext4 -q -F '" +
                        served + "' 8M && mkfs.ext4 -q -F -O ^metadata_csum '" + other + "' 4M")
                .exitCode,
            0);
  if (fstest::Run(std::string(kSbin) + "fuse2fs '" + served + "' '" + mnt + "'").exitCode != 0)
    GTEST_SKIP() << "fuse2fs cannot mount here";
  const std::string server =
      fstest::Run("pgrep -f '[f]use2fs " + served + "' | head -1").out.substr(0, 20);
  ASSERT_FALSE(server.empty());
  undo.lines.push_back("umount -l '" + mnt + "'; kill -CONT " + server + "; kill " + server);
  ASSERT_EQ(fstest::Run("kill -STOP " + server).exitCode, 0);
  // SIGKILL ends a run that waits on the volume, which no other signal can.
  const fstest::RunResult r = Said(
      "timeout -s KILL 60 " + fstest::Command("fsproc label {FILE} OTHER", {{"{FILE}", other}}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fstest::Run("e2label '" + other + "'").out, "OTHER\n");
}

}  // namespace
