// A file on a FUSE volume lies on what the process serving the volume
// reads, whatever text the mount program wrote as the mount's source:
// fuse2fs writes the image path as it was typed (relative or absolute),
// squashfuse its own name. Every writing command of ov_fsproc and
// ov_mediaimg, given an input on such a volume and as output the image
// the volume is served from or a loop device of it, is refused before it
// writes: the input keeps its bytes and nothing is left beside it. Where
// the server cannot be examined (the program runs in a PID namespace of
// its own), an existing file or device named beside such an input is
// refused with that reason, and a new file is still made; a volume written
// in place is refused while it may be what the server reads (any process
// has it open; a descriptor the run was given counts as its own only where
// every process can be examined).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "command_template.h"
#include "fs_test_support.h"
#include "support/private_mounts.h"
#include "support/source_paths.h"

namespace {

const char kFuseSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// A FUSE volume as a user mounts it: the server, the image it serves and
// how the image is named on the server's command line.
struct Server {
  const char* name;
  bool squash;    // squashfuse over a squashfs image (read-only), else fuse2fs over ext4
  bool relative;  // the image named relative to the folder the server starts in
};

const Server kServers[] = {
    {"Fuse2fsRelative", false, true},
    {"Fuse2fsAbsolute", false, false},
    {"SquashfuseRelative", true, true},
    {"SquashfuseAbsolute", true, false},
};

// Every writing command, with IN a file on the FUSE volume (an ext4
// image), MNT the volume, OUT the output, W a volume and T a tree outside.
const char* const kCommands[] = {
    "fsproc bitmap {IN} --out {OUT}",
    "fsproc list {IN} --out {OUT}",
    "fsproc list {IN} --filter-out {OUT}",
    "fsproc hash {IN} --out {OUT}",
    "fsproc list {W} --select {IN} --out {OUT}",
    "fsproc hash {W} --previous {IN} --out {OUT}",
    "fsproc copy {W} {OUT} --keep {IN}",
    "fsproc copy {IN} {OUT}",
    "fsproc copy {IN} {OUT} --type raw",
    "fsproc fixup {OUT} --keep {IN}",
    "fsproc format {OUT} --type fat16",
    "fsproc label {OUT} NEW",
    "fsproc label {OUT} --dirty",
    "fsproc replay {OUT}",
    "mediaimg fat --out {OUT} {IN}",
    "mediaimg build --out {OUT} {T} --disk {IN}",
    "mediaimg build --out {OUT} {T} --boot {IN}",
    "mediaimg build --out {OUT} {T} --fat-file X.BIN={IN}",
    "mediaimg build --out {OUT} {T} --special x.bin={IN}",
    "mediaimg build --out {OUT} {MNT}/tree",
    "mediaimg build --out {OUT} {T} --previous {IN} --start 0",
};

// Every name under `dir` (a mounted volume's included): a file left
// behind shows here.
std::string Names(const std::string& dir) {
  std::string names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    names += entry.path().string() + "\n";
  return names;
}

// A FUSE volume of the kind `server`, with an ext4 image `inner.img` and a
// small tree on it, mounted while the object lives.
class FuseVolume {
 public:
  FuseVolume(const fstest::ScratchDir& dir, const Server& server) : d_(dir.File("")) {
    const std::string content = d_ + "content";
    image_ = d_ + (server.squash ? "sq.img" : "outer.img");
    mnt_ = d_ + "mnt";
    inner_ = mnt_ + "/inner.img";
    fstest::Run("mkdir -p '" + mnt_ + "' '" + content + "/tree' '" + d_ + "t' && echo t > '" +
                content + "/tree/t.txt' && echo t > '" + d_ + "t/t.txt'");
    if (fstest::Run(std::string(kFuseSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + content +
                    "/inner.img' 2M")
            .exitCode != 0)
      return;
    const std::string named = server.relative ? image_.substr(d_.size()) : image_;
    const std::string target = server.relative ? "mnt" : mnt_;
    std::string make, mount;
    if (server.squash) {
      make = "mksquashfs '" + content + "' '" + image_ + "' -quiet -no-progress";
      mount = "squashfuse '" + named + "' '" + target + "'";
    } else {
      make = "truncate -s 24M '" + image_ + "' && mkfs.ext4 -q -F -d '" + content + "' '" + image_ +
             "'";
      mount = "fuse2fs '" + named + "' '" + target + "'";
    }
    if (fstest::Run(std::string(kFuseSbin) + make).exitCode != 0) return;
    mounted_ = fstest::Run(std::string(kFuseSbin) + "cd '" + d_ + "' && " + mount).exitCode == 0;
  }
  ~FuseVolume() {
    if (mounted_) fstest::Run("fusermount -u '" + mnt_ + "' || umount -l '" + mnt_ + "'");
  }
  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Image() const { return image_; }
  const std::string& Inner() const { return inner_; }
  const std::string& Mnt() const { return mnt_; }
  std::string Dir() const { return d_.substr(0, d_.size() - 1); }

 private:
  std::string d_, image_, mnt_, inner_;
  bool mounted_ = false;
};

class FuseVolumes : public ::testing::TestWithParam<Server> {};

TEST_P(FuseVolumes, OutputOnWhatServesAnInputIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "FUSE mounts and loop devices need root";
  fstest::ScratchDir dir;
  FuseVolume volume(dir, GetParam());
  if (!volume.Mounted()) GTEST_SKIP() << "the FUSE volume cannot be mounted here";
  const std::string other = dir.File("w.img");
  ASSERT_EQ(fstest::Run(std::string(kFuseSbin) + "mkfs.ext4 -q -F '" + other + "' 2M").exitCode, 0);
  const fstest::RunResult loop =
      fstest::Run(std::string(kFuseSbin) + "losetup -f --show -r '" + volume.Image() + "'");
  const std::string dev = loop.exitCode == 0 ? loop.out.substr(0, loop.out.find('\n')) : "";
  struct Detach {
    std::string dev;
    ~Detach() {
      if (!dev.empty()) fstest::Run(std::string(kFuseSbin) + "losetup -d " + dev);
    }
  } detach{dev};
  const std::string before = fstest::Sha256(volume.Inner(), 0, 2 << 20);
  const std::string image = fstest::Sha256(volume.Image(), 0, fstest::FileBytes(volume.Image()));
  const std::string names = Names(volume.Dir());
  for (const std::string& out : {volume.Image(), dev}) {
    if (out.empty()) continue;
    for (const char* command : kCommands) {
      const std::string line = fstest::FillWords(command, {{"{IN}", volume.Inner()},
                                                           {"{OUT}", out},
                                                           {"{W}", other},
                                                           {"{T}", dir.File("t")},
                                                           {"{MNT}", volume.Mnt()}});
      SCOPED_TRACE(line);
      const fstest::RunResult r =
          fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + fstest::WithProgram(line) + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("refused"), std::string::npos) << r.out;
      // A row reading the volume is refused for that input, by what serves
      // it; the mount table alone (the output is what a mounted volume is
      // served from) would refuse it too, without naming the input.
      const std::string read = std::strstr(command, "{IN}") != nullptr    ? volume.Inner()
                               : std::strstr(command, "{MNT}") != nullptr ? volume.Mnt()
                                                                          : "";
      if (!read.empty()) {
        EXPECT_NE(r.out.find("shares bytes with"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(read), std::string::npos) << r.out;
      }
    }
  }
  EXPECT_EQ(fstest::Sha256(volume.Inner(), 0, 2 << 20), before);
  // fuse2fs may write its own bookkeeping into the image it serves.
  if (GetParam().squash) {
    EXPECT_EQ(fstest::Sha256(volume.Image(), 0, fstest::FileBytes(volume.Image())), image);
  }
  EXPECT_EQ(Names(volume.Dir()), names) << "a file was left behind";
  if (dev.empty()) std::cout << "not here: a loop device of the served image (losetup refused)\n";
}

// The same volume read, with outputs that hold none of its bytes: a new
// file beside the image, and an image on no FUSE volume.
TEST_P(FuseVolumes, OutputsElsewhereAreMade) {
  if (getuid() != 0) GTEST_SKIP() << "FUSE mounts need root";
  fstest::ScratchDir dir;
  FuseVolume volume(dir, GetParam());
  if (!volume.Mounted()) GTEST_SKIP() << "the FUSE volume cannot be mounted here";
  const std::string fsproc = std::string("ASAN_OPTIONS=detect_leaks=0 ") + OV_FSPROC;
  EXPECT_EQ(
      fstest::Run(fsproc + " bitmap '" + volume.Inner() + "' --out '" + dir.File("b.bin") + "'")
          .exitCode,
      0);
  EXPECT_EQ(
      fstest::Run(fsproc + " copy '" + volume.Inner() + "' '" + dir.File("c.img") + "'").exitCode,
      0);
  EXPECT_EQ(fstest::Run(std::string(kFuseSbin) + "e2fsck -fn '" + dir.File("c.img") + "'").exitCode,
            0);
}

// The server out of sight: the program runs in a PID namespace with a
// /proc of its own, where no process holds /dev/fuse. What the volume is
// served from cannot be learned, so an existing file or device beside an
// input on it is refused with that reason; a new file is still made.
TEST_P(FuseVolumes, UnseenServerRefusesWhatItMayServeFrom) {
  if (getuid() != 0) GTEST_SKIP() << "FUSE mounts and namespaces need root";
  fstest::ScratchDir dir;
  FuseVolume volume(dir, GetParam());
  if (!volume.Mounted()) GTEST_SKIP() << "the FUSE volume cannot be mounted here";
  const std::string apart = dir.File("apart.img");
  ASSERT_EQ(
      fstest::Run(std::string(kFuseSbin) + "mkfs.ext4 -q -F -O ^metadata_csum '" + apart + "' 2M")
          .exitCode,
      0);
  // The command's namespaces start with copies of the machine's mounts:
  // other tests' volumes are let go at once (a copy keeps its volume
  // mounted after the test that made it unmounts it), this test's own kept.
  const std::string detach = dir.File("detach.sh");
  {
    std::ofstream script(detach);
    script << TestSupport::DetachCopiedTestMountsLine(dir.File("")) << "\n";
  }
  const std::string unshare =
      "unshare --pid --fork --mount-proc sh -c '. \"" + detach + "\"; exec \"$0\" \"$@\"' ";
  if (fstest::Run(unshare + "true").exitCode != 0)
    GTEST_SKIP() << "unshare cannot make a PID namespace here";
  const std::string before = fstest::Sha256(volume.Inner(), 0, 2 << 20);
  const std::string names = Names(volume.Dir());
  const std::string fsproc = OV_FSPROC, in = "'" + volume.Inner() + "'";
  for (const std::string& row :
       {fsproc + " bitmap " + in + " --out '" + volume.Image() + "'",
        fsproc + " bitmap " + in + " --out '" + apart + "'",
        fsproc + " copy " + in + " '" + apart + "'",
        fsproc + " format '" + volume.Image() + "' --type fat16",
        TestSupport::BinaryPath("ov_mediaimg") + " fat --out '" + volume.Image() + "' " + in}) {
    SCOPED_TRACE(row);
    const fstest::RunResult r =
        fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + unshare + row + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("no process serving it can be examined here"), std::string::npos) << r.out;
  }
  EXPECT_EQ(fstest::Sha256(volume.Inner(), 0, 2 << 20), before);
  EXPECT_EQ(Names(volume.Dir()), names) << "a file was left behind";
  const fstest::RunResult made =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + unshare + fsproc + " bitmap " + in +
                  " --out '" + dir.File("new.bin") + "' 2>&1; }");
  EXPECT_EQ(made.exitCode, 0) << made.out;
  // With no input on the volume, a file no process has open cannot be
  // what the unseen server reads (the kernel grants a lease on it): it is
  // written in place; the served image, which the server holds open, is
  // not.
  const fstest::RunResult apartWritten = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + unshare +
                                                     fsproc + " label '" + apart + "' NEW 2>&1; }");
  EXPECT_EQ(apartWritten.exitCode, 0) << apartWritten.out;
  const fstest::RunResult served = fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + unshare + fsproc +
                                               " label '" + volume.Image() + "' NEW 2>&1; }");
  EXPECT_EQ(served.exitCode, 2) << served.out;
  EXPECT_NE(served.out.find("and it is open elsewhere"), std::string::npos) << served.out;
  // A descriptor of it the run was given (`3<>`) is its own only where a
  // scan of every process shows none shares it: here it cannot be told.
  const fstest::RunResult given =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + unshare + fsproc + " label '" + apart +
                  "' NEW 3<> '" + apart + "' 2>&1; }");
  EXPECT_EQ(given.exitCode, 2) << given.out;
  EXPECT_NE(given.out.find("whether another process shares the descriptor 3 this run was given"),
            std::string::npos)
      << given.out;
}

std::string ServerName(const ::testing::TestParamInfo<Server>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Servers, FuseVolumes, ::testing::ValuesIn(kServers), ServerName);

}  // namespace
