// HFS+ volumes in states the Linux hfsplus driver leaves, made in one boot
// of the test guest on three partitions of one disk:
//  - attribute-tree nodes it leaked: on a volume of mkfs.hfsplus and one of
//    our own format, a file is given 40 extended attributes of 3,000 bytes;
//    the driver sets a few, fails the others and leaves one node of the
//    attributes B-tree marked in use for each failure, linked nowhere.
//    fsck.hfsplus calls the map and free count invalid, the driver mounts
//    the volume and reads it; the check takes it with a note;
//  - left mounted: a journaled volume of mkfs.hfsplus, written with
//    -o force and never unmounted (not cleanly unmounted, inconsistent);
//    fsck.hfsplus calls it OK, the driver mounts it read-only.
// Every result (a copy to a new image, a copy onto the volume itself, a
// grow in place) must pass fsck.hfsplus -fn and be marked cleanly unmounted,
// and the guest's driver must mount it read-write and read the source's
// tree back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/framework/guest_volumes.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using namespace resizer::hfsplus;

constexpr uint64_t kMiB = 1 << 20;

// The partitions of the guest's disk: (first MiB, MiB).
struct Part {
  const char* name;
  uint64_t at, size;
  const char* options;  // the driver's mount options for writing it
};
const Part kParts[] = {{"mkfs.hfsplus, leaked nodes", 1, 32, ""},
                       {"mkfs.hfsplus -J, left mounted", 33, 32, "force"},
                       {"our format, leaked nodes", 65, 8, ""}};
constexpr uint64_t kToolsAt = 80;
constexpr uint64_t kImageBytes = 96 * kMiB;

std::string Format() {
  std::string line =
      "PATH=$PATH:/usr/sbin:/sbin; set -e; T=$(mktemp -d); "
      "truncate -s 32M $T/p0 $T/p1 && mkfs.hfsplus -v Leaked $T/p0 >/dev/null && "
      "mkfs.hfsplus -J -v Left $T/p1 >/dev/null && " +
      std::string(OV_FSPROC) + " format $T/p2 --type hfsplus --size " + std::to_string(8 * kMiB) +
      " --label Ours >/dev/null && printf '";
  for (const Part& p : kParts)
    line +=
        "start=" + std::to_string(p.at * 2048) + ",size=" + std::to_string(p.size * 2048) + "\\n";
  line += "' | sfdisk -q \"$IMG\"";
  for (int i = 0; i < 3; ++i)
    line += " && dd if=$T/p" + std::to_string(i) +
            " of=\"$IMG\" bs=1M seek=" + std::to_string(kParts[i].at) + " conv=notrunc 2>/dev/null";
  line +=
      " && tar -chf - -C / usr/bin/setfattr lib/x86_64-linux-gnu/libc.so.6 "
      "lib64/ld-linux-x86-64.so.2 | dd of=\"$IMG\" bs=1M seek=" +
      std::to_string(kToolsAt) + " conv=notrunc 2>/dev/null; rm -rf $T";
  return line;
}

// `churn FILE` sets 40 attributes of 3,000 bytes on FILE and prints how
// many the driver took and how many it failed.
const std::string kFill = std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree +
                          R"sh(mkdir -p /tmp/x
dd if=/dev/vda bs=1M skip=)sh" +
                          std::to_string(kToolsAt) +
                          R"sh( 2>/dev/null | tar -xf - -C /tmp/x
churn() {
  v=$(head -c 3000 /dev/zero | tr '\0' v)
  s=0; f=0
  for i in $(seq 1 40); do
    if /tmp/x/lib64/ld-linux-x86-64.so.2 --library-path /tmp/x/lib/x86_64-linux-gnu \
        /tmp/x/usr/bin/setfattr -n user.churn$i -v "$v" "$1" 2>/dev/null; then
      s=$((s + 1))
    else
      f=$((f + 1))
    fi
  done
  echo "set=$s,failed=$f"
}
leak() {
  mount -t hfsplus /dev/vda$1 /mnt
  fill /mnt 20 300000
  echo churned > /mnt/churned
  said=$(churn /mnt/churned)
  cd /
  umount /mnt
  mount -t hfsplus -o ro /dev/vda$1 /mnt
  echo "@@ $2 $said"
  manifest /mnt
  umount /mnt
}
leak 1 0
leak 3 2
mount -t hfsplus -o force /dev/vda2 /mnt
fill /mnt 30 300000
sync
echo "@@ 1 left mounted"
manifest /mnt
)sh";

uint32_t Attributes(const std::string& image) {
  return hfstest::Be32At(image, kHeaderOffset + kHdrAttributes);
}

TEST(HFSPlusKernelStates, LeakedNodesAndALeftMountedVolumeGiveResultsTheDriverWrites) {
  if (!hfstest::HaveHfsprogs()) GTEST_FAIL() << "hfsprogs is missing (scripts/test installs it)";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume fixture =
      TestSupport::MakeGuestVolume("hfsplus-kernel-states", kImageBytes, Format(), kFill);
  ASSERT_EQ(fixture.error, "");
  const std::vector<fstest::GuestReadBack> made = fstest::SplitGuestOutput(fixture.manifest, 3);
  fstest::ScratchDir dir;

  std::vector<fstest::GuestDisk> disks;
  std::vector<std::string> names;
  std::vector<const std::string*> manifests;
  for (int i = 0; i < 3; ++i) {
    const Part& part = kParts[i];
    SCOPED_TRACE(part.name);
    const std::string source = dir.File("source" + std::to_string(i) + ".img");
    ASSERT_EQ(fstest::Run("dd if='" + fixture.image + "' of='" + source +
                          "' bs=1M conv=sparse skip=" + std::to_string(part.at) +
                          " count=" + std::to_string(part.size))
                  .exitCode,
              0);
    ASSERT_NE(made[i].manifest.find("./media/big.bin"), std::string::npos) << made[i].manifest;
    const hfstest::Fsck fsck = hfstest::RunFsck(source);
    fstest::RunResult check = fstest::FsProc("check " + source + " --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    const bool leaked = std::string(part.options).empty();
    if (leaked) {
      // The driver took a few values and failed the rest, each failure
      // leaving a node marked in use.
      EXPECT_NE(made[i].mount.find(",failed="), std::string::npos) << made[i].mount;
      EXPECT_EQ(made[i].mount.find(",failed=0"), std::string::npos) << made[i].mount;
      EXPECT_FALSE(fsck.clean) << fsck.said;
      EXPECT_NE(fsck.said.find("Invalid map node"), std::string::npos) << fsck.said;
      const std::string notes = check.keys["notes"];
      EXPECT_NE(std::stoul(notes.empty() ? "0" : notes, nullptr, 16) & 0x2, 0u) << check.out;
    } else {
      EXPECT_TRUE(fsck.clean) << fsck.said;
      EXPECT_EQ(Attributes(source) & (kAttrUnmounted | kAttrInconsistent), kAttrInconsistent);
    }

    // A copy to a new image, a copy onto a copy of the source itself, and
    // a grow in place by 4 MiB.
    const std::string copy = dir.File("copy" + std::to_string(i) + ".img");
    const std::string self = dir.File("self" + std::to_string(i) + ".img");
    const std::string grown = dir.File("grown" + std::to_string(i) + ".img");
    ASSERT_TRUE(TestSupport::CopyImage(source, self));
    ASSERT_TRUE(TestSupport::CopyImage(source, grown));
    const uint64_t bytes = part.size * kMiB;
    ASSERT_EQ(fstest::Run("truncate -s " + std::to_string(bytes + 4 * kMiB) + " '" + grown + "'")
                  .exitCode,
              0);
    fstest::RunResult runs[] = {
        fstest::FsProc("copy " + source + " " + copy),
        fstest::FsProc("copy " + self + " " + self),
        fstest::FsProc("copy " + grown + " " + grown + " --length " + std::to_string(bytes) +
                       " --size " + std::to_string(bytes + 4 * kMiB)),
    };
    const std::string results[] = {copy, self, grown};
    const char* kinds[] = {"copy", "onto itself", "grown in place"};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(kinds[k]);
      ASSERT_EQ(runs[k].keys["result"], "0x0") << runs[k].out;
      const hfstest::Fsck judged = hfstest::RunFsck(results[k]);
      EXPECT_TRUE(judged.clean) << judged.said;
      EXPECT_EQ(Attributes(results[k]) & (kAttrUnmounted | kAttrInconsistent), kAttrUnmounted);
      fstest::RunResult again = fstest::FsProc("check " + results[k] + " --full");
      EXPECT_EQ(again.keys["verdict"], "clean") << again.out;
      EXPECT_EQ(again.keys["notes"], "") << again.out;  // printed only where there is one
      disks.push_back({results[k], "hfsplus", false, part.options});
      names.push_back(std::string(part.name) + ", " + kinds[k]);
      manifests.push_back(&made[i].manifest);
    }
  }

  std::string skip;
  const std::vector<fstest::GuestReadBack> read = fstest::ReadBackInGuest(disks, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(read.size(), disks.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read[i].mount, "rw");
    EXPECT_EQ(read[i].manifest, *manifests[i]);
  }
}

}  // namespace
