// Volumes the Linux JFS driver wrote (in the test guest), checked, copied
// and resized through ov_fsproc: every result judged by jfs_fsck and by
// every file's content read back through the guest's driver. The filled
// volume's copies walk across the sizes where the moved blocks of its
// large files once split into more extents than a kernel-made tree root
// holds; the directory of 5000 entries has an index table whose tree has a
// page above the table's, which the kernel leaves out of the directory's
// size; the attribute volume's files and directory hold lists in extents of
// one to five blocks, set through the host's own setfattr run in the guest
// (busybox has none) and read back with its getfattr. Each volume's
// smallest size, as a refusal names it and as --minimize chooses it, is
// one the copy takes, the image ending with the volume. The links volume
// holds a symbolic link of every length the kernel keeps in the inode or
// in a block, and each copy reads every link back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fs/framework/copy_refusal.h"
#include "jfs_test_support.h"
#include "support/guest.h"

namespace resizer {
namespace {

using namespace jfstest;

constexpr uint64_t kMiB = 1 << 20;

// Shell text after the shared `manifest`: `attrs DIR` adds an "xattr PATH
// NAME=0x..." line per extended attribute once `tools` has unpacked the
// attribute tools from a tar at DEVICE, SKIP MiB in; `finish` ends a fill
// with the manifest. A fill writes the volume on $DEV.
const char kJfsHelpers[] = R"sh(tools() {
  mkdir -p /tmp/x
  dd if="$1" bs=1M skip="$2" 2>/dev/null | tar -xf - -C /tmp/x
}
run_tool() {
  t=$1; shift
  /tmp/x/lib64/ld-linux-x86-64.so.2 --library-path /tmp/x/lib/x86_64-linux-gnu /tmp/x/usr/bin/$t "$@"
}
attrs() {
  ( cd "$1" && run_tool getfattr -h -R -d -e hex . 2>/dev/null |
    awk '/^# file: /{f=substr($0,9);next} /=/{print "xattr " f " " $0}' )
}
# Ends a fill: the volume at /mnt listed as mounted anew, read-only.
finish() {
  cd /
  umount /mnt
  mount -t jfs -o ro "$DEV" /mnt
  manifest /mnt
  [ ! -d /tmp/x ] || attrs /mnt
  umount /mnt
}
)sh";

// The host's attribute tools and what they load, as a tar the guest unpacks.
const char kToolFiles[] =
    "usr/bin/setfattr usr/bin/getfattr lib/x86_64-linux-gnu/libc.so.6 lib64/ld-linux-x86-64.so.2";

// 2400 small files of random data, every third deleted, a 100 MiB file
// written into the holes, larger files after it, a sparse file, hard and
// symbolic links.
const char kFilledFill[] = R"sh(mount -t jfs "$DEV" /mnt
cd /mnt
i=0
while [ $i -lt 2400 ]; do
  d=d$((i % 24)); [ -d $d ] || mkdir $d
  head -c $(( (i * 7919) % 90000 )) /dev/urandom > $d/f$i
  i=$((i + 1))
done
i=0
while [ $i -lt 2400 ]; do rm d$((i % 24))/f$i; i=$((i + 3)); done
dd if=/dev/urandom of=big bs=1M count=100 2>/dev/null
i=0
while [ $i -lt 10 ]; do head -c $((i * 1000000)) /dev/urandom > late$i; i=$((i + 1)); done
dd if=/dev/urandom of=sparse bs=4096 count=3 seek=20000 2>/dev/null
dd if=/dev/urandom of=sparse bs=4096 count=2 seek=100 conv=notrunc 2>/dev/null
ln d1/f1 hard1; ln late5 hard5
ln -s d2/f2 sym2; ln -s ../big d2/symbig
finish
)sh";

// 5000 empty files named entry_NNNNN_ and 0-16 letters in one directory.
const char kDirectoryFill[] = R"sh(mount -t jfs "$DEV" /mnt
mkdir /mnt/dir
cd /mnt/dir
i=0
while [ $i -lt 5000 ]; do
  : > "$(printf 'entry_%05d_%.*s' $i $((i % 17)) abcdefghijklmnopq)"
  i=$((i + 1))
done
finish
)sh";

// A 64 MiB volume in a 72 MiB image whose last 8 MiB hold the attribute
// tools. While a 40 MiB file fills the volume's start, a file with a
// 100-byte list in the inode, files with lists of one and five blocks and a
// directory with a list of two; the filler is then deleted, so a shrink
// moves the lists.
const char kAttributeFill[] = R"sh(tools "$DEV" 64
mount -t jfs "$DEV" /mnt
cd /mnt
val() { echo "0x$(head -c $1 /dev/urandom | xxd -p | tr -d '\n')"; }
dd if=/dev/zero of=pad bs=1M count=40 2>/dev/null
echo hello > small; run_tool setfattr -n user.small -v "$(val 100)" small
head -c 50000 /dev/urandom > file; run_tool setfattr -n user.big -v "$(val 3000)" file
mkdir dir; echo x > dir/inside
run_tool setfattr -n user.one -v "$(val 3000)" dir
run_tool setfattr -n user.two -v "$(val 3000)" dir
: > empty; run_tool setfattr -n user.large -v "$(val 20000)" empty
ln -s file link
rm pad
finish
)sh";

// A symbolic link of every length from 1 to 1024 bytes in /l, named by its
// length: the kernel keeps one shorter than 256 bytes in the inode (from
// 128 bytes over the in-line attribute area too) and a longer one in a
// block its xtree maps. And /deep: 1000 names that share their first 240
// characters, whose long keys make the directory's tree five levels of
// pages deep under its root (the kernel walks up to eight).
const char kLinksFill[] = R"sh(mount -t jfs "$DEV" /mnt
mkdir /mnt/l
t=a
i=1
while [ $i -le 1024 ]; do
  ln -s "$t" /mnt/l/$i
  [ $i -ne 240 ] || p="$t"
  t="${t}a"
  i=$((i + 1))
done
mkdir /mnt/deep
i=1
while [ $i -le 1000 ]; do
  : > "/mnt/deep/$p$i"
  i=$((i + 1))
done
finish
)sh";

// Prints each disk's files after a line "@@ vdX", as `manifest` does but
// unsorted (the host sorts), hashing two disks at a time.
const char kReadBack[] = R"sh(tools /dev/$TOOLS 0
n=0
for d in $DISKS; do
  mkdir -p /m/$d
  if mount -t jfs -o ro /dev/$d /m/$d; then
    ( { manifest /m/$d; attrs /m/$d; } > /tmp/$d.txt 2>&1 || echo "manifest failed" >> /tmp/$d.txt) &
  else
    echo "mount failed" > /tmp/$d.txt
  fi
  n=$((n + 1))
  [ $((n % 2)) -ne 0 ] || wait
done
wait
for d in $DISKS; do echo "@@ $d"; cat /tmp/$d.txt; umount /m/$d 2>/dev/null || true; done
)sh";

const char kFormat[] = "jfs_mkfs -q \"$IMG\" >/dev/null";

// The volumes the guest's driver writes for these tests, each made once per
// build tree; a recipe's place is its number in Case::volume.
struct KernelVolume {
  const char* name;
  uint64_t imageBytes, bytes;  // the file system may end before the image
  bool tools;                  // the attribute tools follow the file system
  const char* fill;
};
const KernelVolume kKernelVolumes[] = {
    {"jfs-filled", 512 * kMiB, 512 * kMiB, false, kFilledFill},
    {"jfs-dir5000", 64 * kMiB, 64 * kMiB, false, kDirectoryFill},
    {"jfs-attributes", 72 * kMiB, 64 * kMiB, true, kAttributeFill},
    {"jfs-links", 32 * kMiB, 32 * kMiB, false, kLinksFill},
};

// Every volume of kKernelVolumes, those not yet made filled in one boot of
// the guest (a boot without KVM costs most of a minute), whichever test
// asks first.
std::vector<TestSupport::GuestVolume> MakeKernelVolumes() {
  std::vector<TestSupport::GuestVolumeRecipe> recipes;
  for (const KernelVolume& v : kKernelVolumes)
    recipes.push_back({v.name, v.imageBytes,
                       v.tools ? "jfs_mkfs -q \"$IMG\" 16384 >/dev/null && tar -chf - -C / " +
                                     std::string(kToolFiles) +
                                     " | dd of=\"$IMG\" bs=1M seek=64 conv=notrunc status=none"
                               : std::string(kFormat),
                       std::string(TestSupport::kGuestManifest) + kJfsHelpers + v.fill});
  return TestSupport::MakeGuestVolumes(recipes);
}

struct Volume {
  std::string image, manifest;
  uint64_t bytes;  // of the file system, which may end before the image
};

// A case's size: given in MiB, the smallest one the processor names (the
// size a copy into 16 MiB is told it needs, or 16 MiB when that copy is
// taken), or the size --minimize chooses.
enum class Size { kGiven, kNamedSmallest, kMinimized };

struct Case {
  const char* name;
  int volume;  // 0: the filled volume, 1: the directory, 2: the attributes, 3: the links
  uint64_t mib;
  bool inPlace;
  Size size = Size::kGiven;
};

const Case kCases[] = {
    {"copy to 228 MiB, below the window", 0, 228, false},
    {"shrink in place to 243 MiB", 0, 243, true},
    {"copy to 250 MiB", 0, 250, false},
    {"shrink in place to 256 MiB", 0, 256, true},
    {"copy to 272 MiB, above the window", 0, 272, false},
    {"grow by copy to 700 MiB", 0, 700, false},
    {"directory: copy to 40 MiB", 1, 40, false},
    {"directory: grow in place to 96 MiB", 1, 96, true},
    {"attributes: shrink in place to 32 MiB", 2, 32, true},
    {"attributes: copy to 300 MiB, past a larger prefix", 2, 300, false},
    {"attributes: grow in place to 100 MiB", 2, 100, true},
    // The smallest sizes: the filled volume's new leaf pages and further
    // IAGs need blocks a count of used blocks misses; the others reach the
    // 16 MiB floor.
    {"filled: copy at the smallest size named", 0, 0, false, Size::kNamedSmallest},
    {"filled: minimised in place", 0, 0, true, Size::kMinimized},
    {"directory: minimised", 1, 0, false, Size::kMinimized},
    {"attributes: minimised", 2, 0, false, Size::kMinimized},
    {"links: copy to 48 MiB", 3, 48, false},
    {"links: shrink in place to 24 MiB", 3, 24, true},
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Sorted(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A few lines only one of two sorted listings holds, for the failure message.
std::string Difference(const std::string& want, const std::string& got) {
  const std::vector<std::string> a = Lines(want), b = Lines(got);
  std::vector<std::string> missing, extra;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
  std::string out;
  for (size_t i = 0; i < std::min<size_t>(missing.size(), 4); ++i)
    out += "missing: " + missing[i] + "\n";
  for (size_t i = 0; i < std::min<size_t>(extra.size(), 4); ++i)
    out += "  found: " + extra[i] + "\n";
  return out;
}

TEST(JfsKernelVolumes, CheckCopyAndResizeKeepEveryFile) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfs_mkfs or jfs_fsck is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fstest::ScratchDir dir;
  const std::string tools = dir.File("tools.tar");
  ASSERT_EQ(fstest::Run(std::string("tar -chf '") + tools + "' -C / " + kToolFiles).exitCode, 0);
  const std::vector<TestSupport::GuestVolume> made = MakeKernelVolumes();
  std::vector<Volume> volumes;
  for (size_t i = 0; i < std::size(kKernelVolumes); ++i) {
    const KernelVolume& f = kKernelVolumes[i];
    const TestSupport::GuestVolume& v = made[i];
    ASSERT_EQ(v.error, "") << f.name;
    ASSERT_NE(v.manifest, "") << f.name;
    volumes.push_back({v.image, Sorted(v.manifest), f.bytes});
    // The volumes are healthy: jfs_fsck and our whole check agree.
    EXPECT_EQ(FsckVerdict(v.image), "clean") << f.name;
    fstest::RunResult check = fstest::FsProc("check '" + v.image + "' --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << f.name << "\n" << check.out;
  }

  {
    // The kernel widened late1's root to 18 slots for its extents; with the
    // header narrowed to 10 below them jfs_fsck drops the file, and our
    // check refuses the volume too.
    SCOPED_TRACE("a root holding more entries than its header allows");
    const std::string narrowed = dir.File("narrowed.img");
    ASSERT_TRUE(TestSupport::CopyImage(volumes[0].image, narrowed));
    const std::string root =
        fstest::Run("printf 'xt 6\\nm\\n3 0xa\\n\\nx\\nq\\n' | jfs_debugfs '" + narrowed + "'").out;
    ASSERT_NE(root.find("nextindex\t16"), std::string::npos) << root;
    EXPECT_NE(FsckVerdict(narrowed), "clean");
    EXPECT_EQ(fstest::FsProc("check '" + narrowed + "' --full").keys["message"],
              "I-node is corrupted.");
    std::remove(narrowed.c_str());
  }

  std::vector<std::string> disks;
  std::string names;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const Volume& v = volumes[c.volume];
    const uint64_t bytes = c.mib * kMiB;
    const std::string out = dir.File("case" + std::to_string(i) + ".img");
    fstest::RunResult r;
    if (c.size != Size::kGiven) {
      // The size named is one the copy takes, and --minimize chooses it.
      const uint64_t smallest = NamedSmallest(dir, v.image);
      ASSERT_NE(smallest, 0u);
      if (c.size == Size::kNamedSmallest) {
        fstest::Run("rm -f '" + out + "'");
        r = fstest::FsProc("copy '" + v.image + "' '" + out + "' --size " +
                           std::to_string(smallest));
      } else if (c.inPlace) {
        ASSERT_TRUE(TestSupport::CopyImage(v.image, out));
        r = fstest::FsProc("copy '" + out + "' '" + out + "' --minimize");
      } else {
        fstest::Run("rm -f '" + out + "'");
        r = fstest::FsProc("copy '" + v.image + "' '" + out + "' --minimize");
      }
      EXPECT_EQ(r.keys["fs_size"], std::to_string(smallest)) << r.out;
      EXPECT_EQ(fstest::Run("stat -c %s '" + out + "'").out, std::to_string(smallest) + "\n");
    } else if (c.inPlace) {
      ASSERT_TRUE(TestSupport::CopyImage(v.image, out));
      if (bytes > v.bytes) {
        fstest::Run("truncate -s " + std::to_string(bytes) + " '" + out + "'");
        r = fstest::FsProc("copy '" + out + "' '" + out + "' --length " + std::to_string(v.bytes));
      } else {
        r = fstest::FsProc("copy '" + out + "' '" + out + "' --size " + std::to_string(bytes));
        fstest::Run("truncate -s " + std::to_string(bytes) + " '" + out + "'");
      }
    } else {
      fstest::Run("rm -f '" + out + "'; truncate -s " + std::to_string(bytes) + " '" + out + "'");
      r = fstest::FsProc("copy '" + v.image + "' '" + out + "' --size " + std::to_string(bytes));
    }
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    EXPECT_EQ(FsckVerdict(out), "clean");
    EXPECT_EQ(fstest::FsProc("check '" + out + "' --full").keys["verdict"], "clean");
    disks.push_back(out);
    names += std::string(names.empty() ? "" : " ") + "vd" + static_cast<char>('a' + i);
  }

  // Every result read back in one boot of the guest, the tools last.
  const std::string toolsDisk = std::string("vd") + static_cast<char>('a' + disks.size());
  disks.push_back(tools);
  const TestSupport::GuestRun run =
      TestSupport::RunInGuest("DISKS='" + names + "'\nTOOLS=" + toolsDisk + "\n" +
                                  TestSupport::kGuestManifest + kJfsHelpers + kReadBack,
                              disks, 600);
  ASSERT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> listings;
  std::string* current = nullptr;
  std::istringstream in(run.out);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("@@ ", 0) == 0)
      current = &listings[l.substr(3)];
    else if (current != nullptr)
      *current += l + "\n";
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string want = volumes[kCases[i].volume].manifest;
    const std::string got = Sorted(listings[std::string("vd") + static_cast<char>('a' + i)]);
    EXPECT_TRUE(got == want) << kCases[i].name << "\n" << Difference(want, got);
  }
}

// Where the kernel keeps a link, as jfs_fsck judges it by the link's size:
// a link of 256 bytes (kept in a block) whose size is made 255, and one of
// 255 bytes (kept in the inode) whose size is made 256. jfs_fsck names
// both; the check, both copies, a label and the fix-ups refuse them without
// writing. The volume as the kernel wrote it, every length from 1 to 1024,
// is their healthy twin: checked clean and copied both ways.
TEST(JfsKernelVolumes, LinkSizeAgainstWhereTheLinkIsKept) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfs_mkfs or jfs_fsck is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr uint64_t kBytes = 32 * kMiB;
  const TestSupport::GuestVolume links = MakeKernelVolumes()[3];
  ASSERT_EQ(links.error, "");
  fstest::ScratchDir dir;
  const std::string healthy = dir.File("healthy.img");
  ASSERT_TRUE(TestSupport::CopyImage(links.image, healthy));
  EXPECT_EQ(FsckVerdict(healthy), "clean");
  fstest::ExpectEveryCopyPasses(healthy);
  EXPECT_EQ(FsckVerdict(healthy + ".new"), "clean");
  EXPECT_EQ(FsckVerdict(healthy), "clean");

  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  const struct {
    const char* what;
    const char* link;
    uint64_t size;
  } kCases[] = {
      {"a link in a block whose size says it lies in the inode", "/l/256", 255},
      {"a link in the inode whose size says it lies in a block", "/l/255", 256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    const fstest::RunResult number =
        fstest::Run("python3 '" + fixtures + "' '" + links.image + "' --number " + c.link);
    if (!TestSupport::CopyImage(links.image, image) || number.exitCode != 0 ||
        fstest::Run("python3 '" + fixtures + "' '" + image + "' --poke " +
                    std::to_string(std::stoull(number.out)) + ":24:8:" + std::to_string(c.size))
                .exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    // jfs_fsck calls the second a minor format error: it exits 4, yet
    // still prints that the volume is clean.
    EXPECT_EQ(fstest::Run("jfs_fsck -n -f '" + image + "'").exitCode, 4);
    fstest::ExpectCheckAndCopyRefuse(image, dir, kBytes, "I-node is corrupted.");
    fstest::ExpectEveryWriteToItRefuses(image, "I-node is corrupted.");
  }
}

}  // namespace
}  // namespace resizer

namespace resizer {
namespace {

using namespace jfstest;

// Directories the kernel wrote, each damaged where a directory's tree
// keeps its order: a leaf page's sibling links and its own address, the
// order of its first two entries, a character of a name, the index slot a
// leaf entry names, a name's length against its chain of slots and the
// page's free count. jfs_fsck names each; the check, every copy, a
// label and the fix-ups refuse them with every byte unchanged. The volume
// as written, 5000 names under two levels of pages with an index table in
// pages, is their healthy twin.
TEST(JfsKernelVolumes, DirectoryTreeOrderDamageIsRefused) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfs_mkfs or jfs_fsck is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume big = MakeKernelVolumes()[1];
  ASSERT_EQ(big.error, "");
  const std::string fixtures = TestSupport::SourcePath("testing/jfs/jfs_fixtures.py");
  EXPECT_EQ(FsckReports(big.image), "");
  EXPECT_EQ(fstest::FsProc("check '" + big.image + "' --full").keys["verdict"], "clean");
  const fstest::RunResult number =
      fstest::Run("python3 '" + fixtures + "' '" + big.image + "' --number /dir");
  ASSERT_EQ(number.exitCode, 0);
  fstest::ScratchDir dir;
  const struct {
    const char* what;
    const char* damage;
  } kCases[] = {
      {"a leaf page's next link skips a page", "next"},
      {"a leaf page's previous link names no page", "prev"},
      {"a leaf page's own extent names another page", "self"},
      {"a leaf page's first two entries out of order", "order"},
      {"a name's first character sorts it after the next", "name"},
      {"a leaf entry names another entry's index slot", "index"},
      {"a name's length shorter than its continuation chain", "namlen"},
      {"a leaf page's free count above its free list", "freecnt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("damaged.img");
    if (!TestSupport::CopyImage(big.image, image) ||
        fstest::Run("python3 '" + fixtures + "' '" + image + "' --dtree-damage " +
                    std::to_string(std::stoull(number.out)) + ":" + c.damage)
                .exitCode != 0) {
      ADD_FAILURE() << "the damage was not made";
      continue;
    }
    EXPECT_NE(FsckReports(image), "");
    fstest::ExpectCheckAndEveryCopyRefuse(image, dir, "Directory is corrupted.");
  }
}

}  // namespace
}  // namespace resizer
