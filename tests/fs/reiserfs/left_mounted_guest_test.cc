// A ReiserFS volume as the kernel leaves it when the machine goes off while
// the volume is mounted: the test guest's driver writes files, syncs (the
// transactions are committed to the journal, not yet flushed home) and the
// guest powers off without unmounting. reiserfsck and the check call it
// clean. Its next mount replays the journal, writing the logged superblock
// back over the home one: a label written there alone would read as the old
// one again after that mount. So the label is refused with the reason until
// the journal is replayed, and taken afterwards; copies (to a new image and
// onto the volume itself) are taken. Each result is judged by a read-write
// mount and unmount in the guest, after which the label and the tree are
// read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/framework/guest_volumes.h"
#include "reiserfs_test_support.h"
#include "support/guest.h"

namespace {

using namespace reiserfstest;

constexpr uint64_t kVolumeBytes = 64ull << 20;
constexpr uint64_t kLabelAt = 65536 + 100;

const std::string kFill = std::string(TestSupport::kGuestManifest) + fstest::kGuestFillTree +
                          R"sh(
mount -t reiserfs /dev/vda /mnt
fill /mnt 40 500000
sync
manifest /mnt
)sh";

std::string LabelOf(const std::string& image) {
  std::string label;
  for (uint64_t i = 0; i < 16; ++i) {
    const char c = static_cast<char>(ReadField(image, kLabelAt + i, 1));
    if (c == '\0') break;
    label += c;
  }
  return label;
}

// One request over a copy of a source; `refused` empty where it must
// succeed, else the text its message must hold (the image unchanged).
struct Row {
  const char* what;
  const char* source;   // "left" (left mounted) or "clean" (mkreiserfs, files by the fixture)
  bool replayFirst;     // the journal replayed by the replay request first
  const char* request;  // "label", "copy" (to a new image) or "self" (onto itself)
  const char* refused;
};

const Row kRows[] = {
    {"label of a volume left mounted", "left", false, "label", "replay the journal first"},
    {"label once its journal is replayed", "left", true, "label", ""},
    {"label of a cleanly unmounted volume", "clean", false, "label", ""},
    {"copy of a volume left mounted", "left", false, "copy", ""},
    {"copy onto a volume left mounted", "left", false, "self", ""},
};

TEST(ReiserFSLeftMounted, LabelWaitsForTheJournalAndResultsHoldThroughAMount) {
  if (!HaveTools()) GTEST_FAIL() << "reiserfsprogs is missing (scripts/test installs it)";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume left = TestSupport::MakeGuestVolume(
      "reiserfs-left-mounted", kVolumeBytes,
      "PATH=$PATH:/usr/sbin:/sbin mkreiserfs -q -f -l OLDLBL \"$IMG\" >/dev/null 2>&1", kFill);
  ASSERT_EQ(left.error, "");
  ASSERT_NE(left.manifest.find("./media/big.bin"), std::string::npos) << left.manifest;
  fstest::ScratchDir dir;
  // The driver left transactions in the journal that log the superblock.
  {
    const std::string probe = dir.File("probe.img");
    ASSERT_TRUE(TestSupport::CopyImage(left.image, probe));
    EXPECT_EQ(fstest::FsProc("replay " + probe + " --overlay").keys["journal"], "present");
    std::string fsck;
    EXPECT_TRUE(FsckClean(probe, &fsck)) << fsck;
  }
  const std::string clean = MakeVolume(dir, "clean.img", kVolumeBytes, "-l OLDLBL");
  ASSERT_EQ(Fixture("files", clean, "--files 20").exitCode, 0);

  std::vector<fstest::GuestDisk> disks;
  std::vector<const Row*> judged;
  int index = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string image = dir.File("row" + std::to_string(index++) + ".img");
    ASSERT_TRUE(
        TestSupport::CopyImage(std::string(row.source) == "left" ? left.image : clean, image));
    if (row.replayFirst) ASSERT_EQ(fstest::FsProc("replay " + image).keys["result"], "0x0");
    const std::string before = fstest::Sha256(image, 0, kVolumeBytes);
    std::string result = image;
    fstest::RunResult r;
    if (std::string(row.request) == "label") {
      r = fstest::FsProc("label " + image + " NEWLBL");
    } else if (std::string(row.request) == "copy") {
      result = image + ".copy";
      r = fstest::FsProc("copy " + image + " " + result);
    } else {
      r = fstest::FsProc("copy " + image + " " + image);
    }
    if (row.refused[0] != '\0') {
      EXPECT_EQ(r.keys["result"], "0x7001E") << r.out;
      EXPECT_NE(r.keys["message"].find(row.refused), std::string::npos) << r.out;
      EXPECT_EQ(fstest::Sha256(image, 0, kVolumeBytes), before);
      continue;
    }
    EXPECT_EQ(r.keys["result"], "0x0") << r.out;
    disks.push_back({result, "reiserfs"});
    judged.push_back(&row);
  }

  std::string skip;
  const std::vector<fstest::GuestReadBack> read = fstest::ReadBackInGuest(disks, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(read.size(), disks.size());
  for (size_t i = 0; i < read.size(); ++i) {
    const Row& row = *judged[i];
    SCOPED_TRACE(row.what);
    EXPECT_EQ(read[i].mount, "rw");
    if (std::string(row.source) == "left") EXPECT_EQ(read[i].manifest, left.manifest);
    // After the driver's mount and unmount (its replay among them).
    EXPECT_EQ(LabelOf(disks[i].image), std::string(row.request) == "label" ? "NEWLBL" : "OLDLBL");
    std::string fsck;
    EXPECT_TRUE(FsckClean(disks[i].image, &fsck)) << fsck;
  }
}

}  // namespace
