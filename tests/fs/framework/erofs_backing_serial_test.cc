// Writes beside and onto an erofs image the kernel reads straight from its
// file. The cases run alone: while such a volume whose file cannot be found
// is mounted, every write in place on the machine onto a file or device
// another process holds open is held back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

const std::string kSbin = "PATH=$PATH:/usr/sbin:/sbin; ";

// An erofs image mounted from its file where the mount table's source does
// not lead to it: named relative to where it was mounted, or moved after
// the mount and another file put at its name. The file holding the
// volume cannot be named, so no existing file or device is written beside
// an input on that volume, nor in place while the kernel holds it.
TEST(KernelHeldFile, FileMountedFromOutOfSightIsNotWritten) {
  if (getuid() != 0) GTEST_SKIP() << "mounts need root";
  const std::string sbin = kSbin;
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  const std::string mount =
      "python3 -c 'import ctypes, sys; sys.exit(ctypes.CDLL(None).mount(sys.argv[1].encode(), "
      "sys.argv[2].encode(), b\"erofs\", 1, None) != 0)' ";
  ASSERT_EQ(fstest::Run(sbin + "cd '" + d + "' && mkdir t m && mkfs.ext4 -q -F -O ^metadata_csum " +
                        "t/inner.img 4M && mkfs.erofs e.img t >/dev/null")
                .exitCode,
            0);
  struct Undo {
    std::string m;
    ~Undo() { fstest::Run("umount '" + m + "' 2>/dev/null"); }
  } undo{d + "m"};
  const struct {
    const char* what;
    std::string make;
    std::string real;  // the file the kernel reads the volume from
  } rows[] = {
      {"mounted by a relative name", "cd '" + d + "' && " + mount + "e.img m", d + "e.img"},
      {"moved after the mount, another file at its name",
       "cd '" + d + "' && " + mount + "\"$PWD/e.img\" m && mv e.img e2.img && cp e2.img e.img",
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
          mediaimg + " fat --out " + real + " '" + d + "m'"}) {
      SCOPED_TRACE(command);
      const fstest::RunResult r =
          fstest::Run("{ ASAN_OPTIONS=detect_leaks=0 " + command + " 2>&1; }");
      EXPECT_EQ(r.exitCode, 2) << r.out;
      EXPECT_NE(r.out.find("the erofs volume at " + d + "m"), std::string::npos) << r.out;
    }
    EXPECT_EQ(fstest::Sha256(row.real, 0, fstest::FileBytes(row.real)), before);
    fstest::Run("umount '" + d + "m'; cd '" + d +
                "' && if [ -e e2.img ]; then mv -f e2.img e.img; fi");
  }
}

}  // namespace
