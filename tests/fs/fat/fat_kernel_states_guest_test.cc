// States of a FAT volume that fsck.fat names but the kernel mounts and reads
// whole, each taken by the whole check (noted, verdict clean) and mended by
// every request that writes: a FAT32 volume the Linux driver left mounted
// (written in the test guest, powered off without unmounting: the driver
// set the state byte in sector 0 only, so the backup boot sector differs
// there), boot code in sector 0 unlike the backup's (as a boot-loader
// installer leaves it), an FSInfo free count unlike the FAT's (a hint to the
// kernel), a FAT16 boot-sector label unlike the root's label entry, with
// no entry at all, or blank with no entry (the entry is the label, as
// fsck.fat's own repair, blkid and Windows take it; "NO NAME" stands for
// none, and fsck.fat calls a blank field invalid), and a sector 0 without
// its 0xAA55 signature (the kernel does not ask for it; fsck.fat names it
// only on FAT32, as a difference from the backup). Each result (a copy, a
// copy onto itself, a new label, a restore's fix-up) carries one signed
// boot sector in both places, the FAT's own free count and one label, so
// that fsck.fat names nothing but the dirty flag a label or fix-up keeps;
// and the kernel in the guest mounts every source and result and reads the
// same tree from each.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fs/fat/fat_fixtures.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/guest_volumes.h"
#include "support/shell.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

const char kTools[] = "PATH=$PATH:/usr/sbin:/sbin; export MTOOLS_SKIP_CHECK=1; ";

// Written through the driver, synced, and left mounted: the guest powers off
// without unmounting.
const std::string kLeftMounted = std::string(TestSupport::kGuestManifest) +
                                 fstest::kGuestFillTree + R"sh(
mount -t vfat -o iocharset=utf8 /dev/vda /mnt
fill /mnt 40 1048576
manifest /mnt
sync
)sh";

const TestSupport::GuestVolume& LeftMounted() {
  static const TestSupport::GuestVolume volume = TestSupport::MakeGuestVolume(
      "fat32-left-mounted", 64 * kMiB,
      "PATH=$PATH:/usr/sbin:/sbin; mkfs.fat -F 32 -n MOUNTED \"$IMG\" >/dev/null", kLeftMounted);
  EXPECT_EQ(volume.error, "");
  return volume;
}

// fsck.fat -n's report without its version, summary and closing lines;
// with `dirtyAllowed`, without the dirty flag's two lines either.
std::string FsckReport(const std::string& image, int* rc, bool dirtyAllowed = false) {
  const fstest::RunResult r = fstest::Run(std::string(kTools) + "fsck.fat -n '" + image + "'");
  *rc = r.exitCode;
  std::string out;
  for (const std::string& line : TestSupport::Lines(r.out)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos ||
        line == "Leaving filesystem unchanged.")
      continue;
    if (dirtyAllowed && (line.rfind("Dirty bit is set.", 0) == 0 ||
                         line == " Automatically removing dirty bit."))
      continue;
    out += line + "\n";
  }
  return out;
}

void Patch(const std::string& image, uint64_t offset, const std::string& bytes) {
  fstest::Patch(image, offset, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The byte offset of the root's label entry holding `label11`.
uint64_t LabelEntry(const std::string& image, const std::string& label11) {
  const std::string at = fstest::Run("grep -obUaP '" + label11 + "\\x08' '" + image +
                                     "' | head -n 1 | cut -d: -f1")
                             .out;
  return at.empty() ? 0 : std::stoull(at);
}

struct Row {
  const char* name;
  // Makes the source from the fixtures into `image`.
  std::function<void(const std::string& image)> make;
  int fsckExit;
  const char* fsckSays;  // a line fsck.fat -n prints about the source
  uint32_t notes;        // the check's notes=
  bool dirty;            // the source's state byte is set (a label and a fix-up keep it)
};

void FromMounted(const std::string& image) {
  ASSERT_TRUE(TestSupport::CopyImage(LeftMounted().image, image));
}

// The left-mounted volume as unmounting would have left it: the state byte
// clear, sector 0 the backup's again.
void FromUnmounted(const std::string& image) {
  FromMounted(image);
  Patch(image, 65, std::string(1, '\0'));
}

void FromFat16(const std::string& image) {
  ASSERT_TRUE(
      TestSupport::CopyImage(fattest::FilledImage({"fat16-512.img", 16, 512, "20M", ""}), image));
}

const Row kRows[] = {
    {"Fat32LeftMounted", FromMounted, 1, "  65:01/00",
     resizer::kFatWarnBackupBootDiffers | resizer::kFatWarnDirty, true},
    {"Fat32BootCodeInSectorZeroOnly",
     [](const std::string& image) {
       FromUnmounted(image);
       Patch(image, 200, "BOOTLOADER");
     },
     0, "This is mostly harmless.", resizer::kFatWarnBackupBootDiffers, false},
    {"Fat32FreeCountHint",
     [](const std::string& image) {
       FromUnmounted(image);
       Patch(image, 512 + 488, std::string("\xD2\x04\0\0", 4));  // 1234
     },
     1, "Free cluster summary wrong (1234 vs. really", resizer::kFatWarnFreeCountStale, false},
    {"Fat16LabelsDiffer",
     [](const std::string& image) {
       FromFat16(image);
       Patch(image, 43, "BOOTLBL    ");
     },
     1, "Volume label 'MYLABEL' stored in root directory and label 'BOOTLBL'",
     resizer::kFatWarnLabelsDiffer, false},
    {"Fat16LabelInTheBootSectorOnly",
     [](const std::string& image) {
       FromFat16(image);
       const uint64_t entry = LabelEntry(image, "MYLABEL    ");
       ASSERT_NE(entry, 0u);
       Patch(image, entry, "\xE5");
     },
     1, "Label in boot sector is 'MYLABEL', but there is no volume label",
     resizer::kFatWarnLabelsDiffer, false},
    {"Fat16BlankBootLabelAndNoEntry",
     [](const std::string& image) {
       FromFat16(image);
       const uint64_t entry = LabelEntry(image, "MYLABEL    ");
       ASSERT_NE(entry, 0u);
       Patch(image, entry, "\xE5");
       Patch(image, 43, "           ");
     },
     1, "Label '' stored in boot sector is not valid.", resizer::kFatWarnLabelsDiffer, false},
    {"Fat32NoSignatureInSectorZero",
     [](const std::string& image) {
       FromUnmounted(image);
       Patch(image, 510, "\x26\xEE");
     },
     0, "  510:26/55, 511:ee/aa",
     resizer::kFatWarnBackupBootDiffers | resizer::kFatWarnNoBootSignature, false},
    {"Fat16NoSignature",
     [](const std::string& image) {
       FromFat16(image);
       Patch(image, 510, std::string(2, '\0'));
     },
     0, "", resizer::kFatWarnNoBootSignature, false},
};

TEST(FatKernelStates, TakenNotedAndMendedByEveryWriteAsTheKernelReadsThem) {
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fstest::ScratchDir dir;
  const std::string keep = dir.File("keep-all.bin");
  fstest::Run("touch '" + keep + "'");
  std::vector<fstest::GuestDisk> disks;
  std::vector<std::string> names;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string source = dir.File(std::string(row.name) + ".img");
    row.make(source);
    if (testing::Test::HasFatalFailure()) return;
    int rc = -1;
    const std::string said = FsckReport(source, &rc);
    EXPECT_EQ(rc, row.fsckExit) << said;
    EXPECT_NE(said.find(row.fsckSays), std::string::npos) << said;
    fstest::RunResult check = fstest::FsProc("check '" + source + "' --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    char notes[16];
    std::snprintf(notes, sizeof notes, "0x%X", row.notes);
    EXPECT_EQ(check.keys["notes"], notes) << check.out;

    // The results: a copy to a new image, a copy onto itself, a new label
    // and a restore's fix-up (no filter), each of a copy of the source.
    struct Result {
      const char* what;
      std::string image;
      std::string args;
      bool keepsDirty;
    };
    const std::string base = dir.File(row.name);
    std::vector<Result> results = {
        {"copy", base + "-copy.img", "copy '" + source + "' '" + base + "-copy.img'", false},
        {"inplace", base + "-inplace.img", "copy '" + base + "-inplace.img' '" + base + "-inplace.img'",
         false},
        {"label", base + "-label.img", "label '" + base + "-label.img' NEWLABEL", true},
        {"fixup", base + "-fixup.img", "fixup '" + base + "-fixup.img' --keep '" + keep + "'", true},
    };
    disks.push_back({source, "vfat"});
    names.push_back(std::string(row.name) + " source");
    for (const Result& r : results) {
      SCOPED_TRACE(r.what);
      if (std::string(r.what) != "copy") {
        ASSERT_TRUE(TestSupport::CopyImage(source, r.image));
      }
      fstest::RunResult run = fstest::FsProc(r.args);
      ASSERT_EQ(run.keys["result"], "0x0") << run.out;
      const bool dirty = row.dirty && r.keepsDirty;
      const std::string report = FsckReport(r.image, &rc, dirty);
      EXPECT_EQ(report, "");
      EXPECT_EQ(rc, dirty ? 1 : 0);
      fstest::RunResult again = fstest::FsProc("check '" + r.image + "' --full");
      EXPECT_EQ(again.keys["verdict"], "clean") << again.out;
      EXPECT_EQ(again.keys["notes"], dirty ? "0x400" : "") << again.out;
      disks.push_back({r.image, "vfat"});
      names.push_back(std::string(row.name) + " " + r.what);
    }
  }

  // Every source and result mounted read-write and read, five rows a boot:
  // the guest's bus takes fewer disks than all the rows make.
  std::vector<fstest::GuestReadBack> read;
  const size_t disksPerBoot = 25;
  for (size_t first = 0; first < disks.size(); first += disksPerBoot) {
    const std::vector<fstest::GuestDisk> some(
        disks.begin() + first, disks.begin() + std::min(disks.size(), first + disksPerBoot));
    std::string skip;
    const std::vector<fstest::GuestReadBack> got = fstest::ReadBackInGuest(some, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    read.insert(read.end(), got.begin(), got.end());
  }
  ASSERT_EQ(read.size(), disks.size());
  // The FAT32 rows' sources read as the driver read the volume before the
  // guest powered off, the FAT16 rows' with the files mcopy wrote; every
  // result as its source.
  const std::string& written = LeftMounted().manifest;
  ASSERT_NE(written.find("./Docs/File number 40.txt"), std::string::npos) << written;
  const size_t perRow = 5;
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read[i].mount, "rw");
    const fstest::GuestReadBack& source = read[i - i % perRow];
    if (names[i].rfind("Fat32", 0) == 0)
      EXPECT_EQ(source.manifest, written);
    else
      EXPECT_NE(source.manifest.find("./Sub Directory/A long file name.bin"), std::string::npos)
          << source.manifest;
    EXPECT_EQ(read[i].manifest, source.manifest);
  }
}

}  // namespace
