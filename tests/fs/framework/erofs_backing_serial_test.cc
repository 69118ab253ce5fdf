// Writes beside and onto an erofs image the kernel reads straight from its
// file. The cases run alone: while such a volume whose file cannot be found
// is mounted, every write in place on the machine onto a file or device
// another process holds open is held back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "command_rows.h"
#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

constexpr const char* kSbin = fstest::kSbinPath;

// Mounts the erofs image "$1" (relative names as given) at "$2" from its
// file, with no block device between: mount(8) would attach a loop device.
const std::string kMountErofs =
    "python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), "
    "sys.argv[2].encode(), b\"erofs\", 1, None) != 0)' ";

// The files of both cases in the folder `d`: t/inner.img an ext4 volume,
// e.img an erofs image of t, apart.img a volume nothing holds, and an
// empty folder m to mount at; false where one could not be made.
bool MakeErofsFiles(const std::string& d) {
  return fstest::Run(std::string(kSbin) + "cd '" + d + "' && mkdir t m && mkfs.ext4 -q -F " +
                     "-O ^metadata_csum t/inner.img 4M && mkfs.erofs e.img t >/dev/null && " +
                     "mkfs.ext4 -q -F -O ^metadata_csum apart.img 4M")
             .exitCode == 0;
}

// An erofs image mounted from its file where the mount table's source does
// not lead to it: named relative to where it was mounted, or moved after
// the mount and another file put at its name. The file holding the
// volume cannot be named, so no existing file or device is written beside
// an input on that volume, nor in place while the kernel holds it. An
// image apart that nothing holds open is refused for the input alone: the
// mount table's volume gives no reason to refuse it.
TEST(KernelHeldFile, FileMountedFromOutOfSightIsNotWritten) {
  if (getuid() != 0) GTEST_SKIP() << "mounts need root";
  const std::string sbin = kSbin;
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  ASSERT_TRUE(MakeErofsFiles(d));
  const std::string apart = d + "apart.img";
  const std::string apartBefore = fstest::Sha256(apart, 0, fstest::FileBytes(apart));
  struct Undo {
    std::string m;
    ~Undo() { fstest::Run("umount '" + m + "' 2>/dev/null"); }
  } undo{d + "m"};
  const struct {
    const char* what;
    std::string make;
    std::string real;  // the file the kernel reads the volume from
  } rows[] = {
      {"mounted by a relative name", "cd '" + d + "' && " + kMountErofs + "e.img m", d + "e.img"},
      {"moved after the mount, another file at its name",
       "cd '" + d + "' && " + kMountErofs +
           "\"$PWD/e.img\" m && mv e.img e2.img && cp e2.img e.img",
       d + "e2.img"},
  };
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (fstest::Run(sbin + row.make + " 2>/dev/null").exitCode != 0) {
      std::cout << "not here: erofs " << row.what << "\n";
      continue;
    }
    const std::string before = fstest::Sha256(row.real, 0, fstest::FileBytes(row.real));
    const std::string in = "'" + d + "m/inner.img'", real = "'" + row.real + "'";
    for (const std::string& command :
         {fsproc + " copy " + in + " " + real, fsproc + " format " + real + " --type fat16",
          mediaimg + " fat --out " + real + " '" + d + "m'",
          fsproc + " copy " + in + " '" + apart + "'",
          fsproc + " bitmap " + in + " --out '" + apart + "'"}) {
      SCOPED_TRACE(command);
      const fstest::RunResult r = fstest::Said(command);
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("the erofs volume at " + d + "m"), std::string::npos) << r.out;
    }
    EXPECT_EQ(fstest::Sha256(row.real, 0, fstest::FileBytes(row.real)), before);
    EXPECT_EQ(fstest::Sha256(apart, 0, fstest::FileBytes(apart)), apartBefore);
    fstest::Run("umount '" + d + "m'; cd '" + d +
                "' && if [ -e e2.img ]; then mv -f e2.img e.img; fi");
  }
}

// An erofs image mounted from its file in a mount namespace of its own,
// its files reached through the process that holds that namespace
// (/proc/PID/root): no mount table here names the volume, so only the
// input's own file system (erofs, read from a file with no block device
// between) tells that the image under it may be any file. The image
// itself and one apart are refused as outputs beside that input; a new
// file is made.
TEST(KernelHeldFile, InputOnAVolumeMountedOutOfSight) {
  if (getuid() != 0) GTEST_SKIP() << "mounts and namespaces need root";
  const std::string sbin = kSbin;
  fstest::ScratchDir dir;
  const std::string d = dir.File(""), image = d + "e.img", apart = d + "apart.img";
  ASSERT_TRUE(MakeErofsFiles(d));
  // The namespace lives as long as its sleeping process; the mount goes
  // with it.
  const fstest::RunResult holder = fstest::Run(
      "unshare -m --propagation private sh -c 'python3 -c \"import ctypes, sys; "
      "sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), sys.argv[2].encode(), "
      "b\\\"erofs\\\", 1, None) != 0)\" \"$0\" \"$1\" && exec sleep 60' '" +
      image + "' '" + d + "m' >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(holder.exitCode, 0);
  const std::string pid = holder.out.substr(0, holder.out.find('\n'));
  struct Undo {
    std::string pid;
    ~Undo() { fstest::Run("kill " + pid); }
  } undo{pid};
  const std::string in = "/proc/" + pid + "/root" + d + "m/inner.img";
  bool mounted = false;
  for (int i = 0; i < 100 && !mounted; ++i) {
    mounted = access(in.c_str(), F_OK) == 0;
    if (!mounted) usleep(50000);
  }
  if (!mounted) GTEST_SKIP() << "erofs cannot be mounted from a file in a namespace here";
  const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
  const std::string apartBefore = fstest::Sha256(apart, 0, fstest::FileBytes(apart));
  const std::string fsproc = OV_FSPROC, mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  for (const std::string& command : {fsproc + " copy '" + in + "' '" + image + "'",
                                     fsproc + " bitmap '" + in + "' --out '" + image + "'",
                                     fsproc + " copy '" + in + "' '" + apart + "'",
                                     mediaimg + " fat --out '" + apart + "' '" + in + "'"}) {
    SCOPED_TRACE(command);
    const fstest::RunResult r = fstest::Said(command);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("the file it is mounted from cannot be found from here"),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
  EXPECT_EQ(fstest::Sha256(apart, 0, fstest::FileBytes(apart)), apartBefore);
  const fstest::RunResult made =
      fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + fsproc + " bitmap '" + in + "' --out '" + d +
                  "new.bin' 2>&1; }");
  EXPECT_EQ(made.exitCode, 0) << made.out;
}

}  // namespace
