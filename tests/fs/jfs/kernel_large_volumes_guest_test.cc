// JFS volumes as the Linux driver leaves them (in the test guest), made in
// one boot: 1 and 2 GiB volumes filled with files in 40 folders, one file
// in three removed, and a small volume left mounted (files written and
// synced, then powered off without unmounting). Past about 1 GiB the
// fileset inode map outgrows the extents its inode's root holds, and the
// driver keeps a tree page of its own for the map's copy in the secondary
// aggregate inode table: the large volumes check clean, their copies pass
// jfs_fsck and read back whole through the driver. The volume left mounted
// is marked in use over maps its log's replay does not mend (jfs_fsck
// names them): a label, which would mark it clean, is refused with every
// byte left as it was, and the driver still will not write to it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jfs_test_support.h"
#include "support/guest.h"

namespace resizer {
namespace {

using namespace jfstest;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1024 * kMiB;

// Each disk's files after a line "@@ vdX"; the large ones filled, unmounted
// and listed anew read-only, the last written and left mounted.
const char kFill[] = R"sh(fill() {
  mount -t jfs /dev/$1 /mnt
  cd /mnt
  d=0
  while [ $d -lt 40 ]; do
    mkdir f$d
    i=0
    while [ $i -lt 20 ]; do
      head -c $(( (d * 20 + i) * 7919 % 9000 )) /dev/urandom > f$d/x$i
      i=$((i + 1))
    done
    d=$((d + 1))
  done
  d=0
  while [ $d -lt 40 ]; do
    i=0
    while [ $i -lt 20 ]; do rm f$d/x$i; i=$((i + 3)); done
    d=$((d + 1))
  done
  cd /
  umount /mnt
  mount -t jfs -o ro /dev/$1 /mnt
  echo "@@ $1"
  manifest /mnt
  umount /mnt
}
fill vda
fill vdb
mount -t jfs /dev/vdc /mnt
mkdir /mnt/a
i=0
while [ $i -lt 300 ]; do echo $i > /mnt/a/f$i; i=$((i + 1)); done
sync
)sh";

// Each copy listed read-only after "@@ vdX"; then whether the driver
// writes to the volume left mounted, given last.
const char kReadBack[] = R"sh(for d in $DISKS; do
  echo "@@ $d"
  mkdir -p /m/$d
  if mount -t jfs -o ro /dev/$d /m/$d; then manifest /m/$d; umount /m/$d; else echo "mount failed"; fi
done
echo "@@ left"
if mount -t jfs /dev/$LEFT /mnt 2>/dev/null && touch /mnt/written 2>/dev/null; then
  echo "written"
else
  echo "not written"
fi
)sh";

std::map<std::string, std::string> Sections(const std::string& out) {
  std::map<std::string, std::string> parts;
  std::string* current = nullptr;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("@@ ", 0) == 0)
      current = &parts[l.substr(3)];
    else if (current != nullptr)
      *current += l + "\n";
  }
  return parts;
}

std::string Sha(const std::string& path) {
  return fstest::Run("sha256sum < '" + path + "'").out;
}

TEST(JfsKernelLargeVolumes, FilledLargeAndLeftMounted) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfs_mkfs or jfs_fsck is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fstest::ScratchDir dir;
  const std::string one = NewImage(dir.File("1g.img"), kGiB);
  const std::string two = NewImage(dir.File("2g.img"), 2 * kGiB);
  const std::string left = NewImage(dir.File("left.img"), 64 * kMiB);
  for (const std::string& image : {one, two, left})
    ASSERT_EQ(fstest::Run("jfs_mkfs -q '" + image + "' >/dev/null").exitCode, 0);
  const TestSupport::GuestRun made = TestSupport::RunInGuest(
      std::string(TestSupport::kGuestManifest) + kFill, {one, two, left}, 1200);
  ASSERT_EQ(made.status, 0) << made.out;
  std::map<std::string, std::string> manifests = Sections(made.out);

  // The large volumes, and a copy of each to another size, judged by
  // jfs_fsck and the whole check; the copies are read back below.
  const struct {
    const char* name;
    const std::string& image;
    const char* device;
    uint64_t copyBytes;
  } kLarge[] = {{"1 GiB, grown by a copy to 1.5 GiB", one, "vda", 1536 * kMiB},
                {"2 GiB, shrunk by a copy to 1 GiB", two, "vdb", kGiB}};
  std::vector<std::string> copies;
  std::vector<std::string> wanted;
  std::string names;
  for (const auto& v : kLarge) {
    SCOPED_TRACE(v.name);
    ASSERT_NE(manifests[v.device], "");
    // The map's root holds entries of pages, and the secondary table's
    // root names a page the primary's does not.
    const std::string root =
        fstest::Run("printf 'xt 16 a\\nx\\nq\\n' | jfs_debugfs '" + v.image + "'").out;
    EXPECT_NE(root.find("BT_INTERNAL"), std::string::npos) << root;
    EXPECT_EQ(FsckVerdict(v.image), "clean");
    fstest::RunResult check = fstest::FsProc("check '" + v.image + "' --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    const std::string copy = NewImage(dir.File(std::string(v.device) + "-copy.img"), v.copyBytes);
    fstest::RunResult r = fstest::FsProc("copy '" + v.image + "' '" + copy + "'");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(copy), "clean");
    EXPECT_EQ(fstest::FsProc("check '" + copy + "' --full").keys["verdict"], "clean");
    // And onto itself, its blocks kept.
    r = fstest::FsProc("copy '" + v.image + "' '" + v.image + "'");
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(v.image), "clean");
    copies.push_back(copy);
    copies.push_back(v.image);
    wanted.push_back(manifests[v.device]);
    wanted.push_back(manifests[v.device]);
  }

  {
    SCOPED_TRACE("left mounted");
    fstest::RunResult check = fstest::FsProc("check '" + left + "' --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    // Marked in use (s_state 1), and jfs_fsck (run on a copy: it writes
    // the superblock it read) calls it dirty.
    const std::string state = "od -An -tu4 -j 32808 -N4 '" + left + "'";
    EXPECT_EQ(fstest::Run(state).out, "          1\n");
    const std::string fsck = FsckReports(left);
    EXPECT_NE(fsck.find("Filesystem is dirty."), std::string::npos) << fsck;
    const std::string before = Sha(left);
    fstest::RunResult label = fstest::FsProc("label '" + left + "' NEWLBL");
    EXPECT_EQ(label.keys["result"], "0x7001E") << label.out;
    EXPECT_NE(label.keys["message"].find("not cleanly unmounted"), std::string::npos);
    EXPECT_EQ(label.keys.count("modified"), 0u) << label.out;
    EXPECT_EQ(Sha(left), before) << "the refused label wrote the volume";
    EXPECT_EQ(fstest::Run(state).out, "          1\n");
  }

  // Every copy read back, then the volume left mounted offered for writing.
  for (size_t i = 0; i < copies.size(); ++i)
    names += std::string(names.empty() ? "" : " ") + "vd" + static_cast<char>('a' + i);
  copies.push_back(left);
  const TestSupport::GuestRun read = TestSupport::RunInGuest(
      "DISKS='" + names + "'\nLEFT=vd" + static_cast<char>('a' + copies.size() - 1) + "\n" +
          TestSupport::kGuestManifest + kReadBack,
      copies, 900);
  ASSERT_EQ(read.status, 0) << read.out;
  std::map<std::string, std::string> got = Sections(read.out);
  for (size_t i = 0; i < wanted.size(); ++i)
    EXPECT_TRUE(got[std::string("vd") + static_cast<char>('a' + i)] == wanted[i]) << "disk " << i;
  EXPECT_EQ(got["left"], "not written\n");
}

}  // namespace
}  // namespace resizer
