// Volumes of our HFS Plus format, of several sizes (one below the journal's
// threshold, journaled ones above it), filled by the Linux driver in the
// test guest until no block is free: many small files with names up to 255
// characters, big files until the driver refuses, then (one big file
// deleted) one-block files into the last blocks; then some deleted, a storm
// of renames between folders, a deep tree, the freed space written again,
// and last every one-block file deleted, which empties whole catalog leaves
// that the driver frees. Each volume is unmounted
// and mounted again read-only: every file reads back with the digests it
// had before; fsck.hfsplus -fn calls it clean and so does our whole check.
// A volume of mkfs.hfsplus of the largest size is filled the same way in
// the same boot, as a control: where the driver fails on both, the fault is
// the driver's, not the format's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/framework/guest_volumes.h"
#include "hfsplus_test_support.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

struct Volume {
  const char* what;
  uint64_t bytes;
  bool control;  // made by mkfs.hfsplus, not by us
};

const Volume kVolumes[] = {
    {"8.5 MiB less a sector, without a journal", 0x880000 - 512, false},
    {"48 MiB, journaled", 48 * kMiB, false},
    {"256 MiB, journaled", 256 * kMiB, false},
    {"256 MiB of mkfs.hfsplus", 256 * kMiB, true},
};

// `fillfull DIR` fills the volume mounted on DIR to its last block and
// changes it; `digests DIR` prints the md5 of every file under it, sorted.
const char kScript[] = R"sh(digests() {
  ( cd "$1" && find . -type f -print0 | xargs -0 -r md5sum | LC_ALL=C sort -k2 )
}
fillfull() {
  cd $1
  head -c 1048576 /dev/urandom > /tmp/chunk
  L=$(printf 'n%.0s' $(seq 1 240))
  mkdir small tail moved
  i=0
  while [ $i -lt 400 ]; do
    head -c $(( (i * i * 37) % 9000 + 1 )) /dev/urandom > "small/$L-$i" || break
    i=$((i + 1))
  done
  b=0
  while { echo big$b; cat /tmp/chunk /tmp/chunk /tmp/chunk /tmp/chunk; } > big$b 2>/dev/null; do
    b=$((b + 1))
  done
  # Then many one-block files into the space of the first big file.
  rm big0
  t=0
  while echo "tail $t" > tail/t$t 2>/dev/null; do t=$((t + 1)); done
  echo "filled small=$i big=$b tail=$t free=$(df -k . | tail -n 1 | awk '{print $4}')"
  k=0
  while [ $k -lt $i ]; do rm "small/$L-$k"; k=$((k + 3)); done
  rm -f big1
  r=0
  while [ $r -lt 300 ]; do
    k=$(( (r * 7) % i ))
    if [ -f "small/$L-$k" ]; then mv "small/$L-$k" "moved/m$r-$L"; mv "moved/m$r-$L" "small/$L-$k"; fi
    r=$((r + 1))
  done
  mkdir deep
  cd deep
  for k in $(seq 1 14); do n=$(printf 'd%.0s' $(seq 1 $((200 + k)))); mkdir $n; cd $n; done
  echo bottom > file
  cd $1
  w=0
  while [ $w -lt 60 ]; do head -c $(( w * 3000 + 1 )) /dev/urandom > "moved/new$w" || break; w=$((w + 1)); done
  # Last, every one-block file: whole catalog leaves empty, which the
  # driver frees.
  k=0
  while [ $k -lt $t ]; do rm tail/t$k; k=$((k + 1)); done
  cd /
}
judge() {
  mkdir -p /m/$1
  mount -t hfsplus -o force /dev/$1 /m/$1
  echo "@@ fill $1"
  fillfull /m/$1
  echo "@@ before $1"
  digests /m/$1
  umount /m/$1
  mount -t hfsplus -o ro /dev/$1 /m/$1
  echo "@@ after $1"
  digests /m/$1
  umount /m/$1
  echo "@@ end $1"
}
)sh";

// The lines of `out` between "@@ <mark> <disk>" and the next "@@ ".
std::string Section(const std::string& out, const std::string& mark, const std::string& disk) {
  const std::string open = "@@ " + mark + " " + disk + "\n";
  const size_t from = out.find(open);
  if (from == std::string::npos) return "";
  const size_t start = from + open.size();
  return out.substr(start, out.find("@@ ", start) - start);
}

TEST(HFSPlusFilledVolumes, FilledToTheLastBlockByTheDriverAndCheckedClean) {
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const bool haveHfsprogs = fstest::Run("command -v fsck.hfsplus mkfs.hfsplus").exitCode == 0;
  if (!haveHfsprogs) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  fstest::ScratchDir dir;
  std::vector<std::string> images;
  std::string script = kScript;
  for (size_t n = 0; n < std::size(kVolumes); ++n) {
    const Volume& v = kVolumes[n];
    const std::string image = dir.File("v" + std::to_string(n) + ".img");
    ASSERT_EQ(fstest::Run("truncate -s " + std::to_string(v.bytes) + " '" + image + "'").exitCode,
              0);
    const fstest::RunResult made =
        v.control ? fstest::Run("mkfs.hfsplus -v Control '" + image + "'")
                  : fstest::FsProc("format " + image + " --type hfsplus --size " +
                                   std::to_string(v.bytes) + " --label Filled");
    ASSERT_EQ(made.exitCode, 0) << v.what << "\n" << made.out;
    images.push_back(image);
    script += "judge vd" + std::string(1, static_cast<char>('a' + n)) + "\n";
  }
  const TestSupport::GuestRun run = TestSupport::RunInGuest(script, images, 2400);
  if (run.status == 77) GTEST_SKIP() << run.out;
  EXPECT_EQ(run.status, 0) << run.out.substr(0, 4000);
  for (size_t n = 0; n < std::size(kVolumes); ++n) {
    const Volume& v = kVolumes[n];
    SCOPED_TRACE(v.what);
    const std::string disk = std::string("vd") + static_cast<char>('a' + n);
    const std::string before = Section(run.out, "before", disk);
    const std::string after = Section(run.out, "after", disk);
    // Full: the driver refused a one-line file for want of a block, with
    // fewer than 8 blocks of 4 KiB left (below that the driver refuses to
    // allocate when the allocation file holds no bits past the volume's
    // blocks, as mkfs.hfsplus writes it too).
    const std::string fill = Section(run.out, "fill", disk);
    EXPECT_EQ(fill.rfind("filled small=400 ", 0), 0u) << fill;
    const size_t free = fill.find(" free=");
    ASSERT_NE(free, std::string::npos) << fill;
    EXPECT_LT(std::stoul(fill.substr(free + 6)), 32u) << fill;
    EXPECT_NE(before.find("/deep/"), std::string::npos);
    EXPECT_NE(before, "");
    EXPECT_EQ(after, before) << "files read back unlike what was written";
    const fstest::RunResult fsck = fstest::Run("fsck.hfsplus -fn '" + images[n] + "'");
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    EXPECT_NE(fsck.out.find("appears to be OK"), std::string::npos) << fsck.out;
    if (v.control) continue;
    fstest::RunResult check = fstest::FsProc("check " + images[n] + " --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
  }
}

}  // namespace
