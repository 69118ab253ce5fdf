// The journal parameters of what the requests write, judged by the test
// guest's kernel driver. The driver reads the transaction limits from the
// journal header and refuses to mount when they break its rules (a batch
// other than 900/1024 of the limit, a limit outside its bounds for the
// block size); reiserfsck reads the superblock's and mends a header that
// differs. A source whose two copies of the parameters differ in one field
// (either way round, each field of the limits) checks clean as reiserfsck
// says, and every copy of it, to a new file or onto itself,
// carries one set the driver accepts in both places: the driver mounts
// each and reads the source's files. Where the driver took the source's
// header, the copy keeps the header's values. Formatted volumes of every block size
// the driver mounts are held to the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/framework/guest_volumes.h"
#include "reiserfs_test_support.h"
#include "support/guest.h"

namespace {

using namespace reiserfstest;

constexpr uint64_t kVolumeBytes = 64ull << 20;

// The journal parameters (superblock bytes 12 to 43) of an image, and the
// header's copy of them; the header is the block after the journal's.
struct JournalParams {
  uint64_t blockSize = 0;
  uint64_t header = 0;  // byte offset of the journal header
  uint64_t sb[8] = {};
  uint64_t jh[8] = {};
};

JournalParams ReadParams(const std::string& image) {
  JournalParams p;
  p.blockSize = ReadField(image, 65536 + 44, 2);
  for (int i = 0; i < 8; ++i) p.sb[i] = ReadField(image, 65536 + 12 + 4 * i, 4);
  p.header = (p.sb[0] + p.sb[2]) * p.blockSize;
  for (int i = 0; i < 8; ++i) p.jh[i] = ReadField(image, p.header + 12 + 4 * i, 4);
  return p;
}

// The parameter fields by their index among the eight words.
enum Field { kTransMax = 3, kMagic = 4, kMaxBatch = 5, kCommitAge = 6, kTransAge = 7 };

struct Row {
  const char* what;
  const char* base;  // which source volume: "files", "old" (3.5) or "k1" (1 KiB blocks)
  Field field;
  bool inHeader;  // the header's copy changed, else the superblock's
  uint64_t value;
};

// The values issue reports named, each way round, and the other fields.
const Row kRows[] = {
    {"superblock max batch 65535", "files", kMaxBatch, false, 65535},
    {"superblock max batch 1", "files", kMaxBatch, false, 1},
    {"superblock transaction max 2048", "files", kTransMax, false, 2048},
    {"superblock transaction max 256", "files", kTransMax, false, 256},
    {"header max batch 65535", "files", kMaxBatch, true, 65535},
    {"header max batch 1", "files", kMaxBatch, true, 1},
    {"header transaction max 2048", "files", kTransMax, true, 2048},
    {"header transaction max 256", "files", kTransMax, true, 256},
    {"superblock magic", "files", kMagic, false, 0x12345678},
    {"header magic", "files", kMagic, true, 0x12345678},
    {"superblock commit age 0", "files", kCommitAge, false, 0},
    {"header commit age 7", "files", kCommitAge, true, 7},
    {"superblock transaction age 99", "files", kTransAge, false, 99},
    {"header transaction age 99", "files", kTransAge, true, 99},
    {"3.5 superblock max batch 65535", "old", kMaxBatch, false, 65535},
    {"3.5 header transaction max 2048", "old", kTransMax, true, 2048},
    {"1 KiB blocks, superblock transaction max 1024", "k1", kTransMax, false, 1024},
    {"1 KiB blocks, header max batch 900", "k1", kMaxBatch, true, 900},
};

// The driver's rule for the limits a header carries (see
// reiserfs_journal_params.h; written again here from its messages).
bool DriverTakes(const uint64_t* p, uint64_t blockSize) {
  if (p[kTransMax] == 0) return blockSize == 4096;
  const uint64_t ratio = blockSize < 4096 ? 4096 / blockSize : 1;
  return p[kTransMax] <= 1024 / ratio && p[kTransMax] >= 256 / ratio && p[2] / p[kTransMax] >= 2 &&
         p[kMaxBatch] == p[kTransMax] * 900 / 1024;
}

class ReiserFSJournalParams : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_FAIL() << "reiserfsprogs is missing (scripts/test installs it)";
  }

  std::string Base(const std::string& name) {
    if (name == "files") {
      const std::string img = MakeVolume(dir, "files.img", kVolumeBytes);
      EXPECT_EQ(Fixture("files", img, "--files 30 --blocks 3").exitCode, 0);
      return img;
    }
    if (name == "old") return MakeVolume(dir, "old.img", kVolumeBytes, "--format 3.5");
    return MakeVolume(dir, "k1.img", kVolumeBytes, "-b 1024");
  }

  // reiserfsck's verdict on a scratch copy: it mends a header in place,
  // even when only asked to check.
  bool FsckCleanCopy(const std::string& image, std::string* out) {
    const std::string scratch = dir.File("fsck.img");
    EXPECT_TRUE(TestSupport::CopyImage(image, scratch));
    return FsckClean(scratch, out);
  }

  fstest::ScratchDir dir;
};

TEST_F(ReiserFSJournalParams, CopiesCarryParametersTheDriverMounts) {
  std::vector<fstest::GuestDisk> disks;
  std::vector<std::string> names;
  std::string files, old, k1;
  for (const char* base : {"files", "old", "k1"}) {
    const std::string img = Base(base);
    (std::string(base) == "files" ? files : std::string(base) == "old" ? old : k1) = img;
    disks.push_back({img, "reiserfs"});
    names.push_back(base);
  }
  const size_t pristine = disks.size();
  int index = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::string base = std::string(row.base) == "files" ? files
                             : std::string(row.base) == "old" ? old
                                                              : k1;
    const std::string src = dir.File("src" + std::to_string(index) + ".img");
    ASSERT_TRUE(TestSupport::CopyImage(base, src));
    const JournalParams before = ReadParams(src);
    ASSERT_TRUE(DriverTakes(before.jh, before.blockSize));
    WriteField(src, (row.inHeader ? before.header : 65536) + 12 + 4 * row.field, 4, row.value);
    std::string fsck;
    EXPECT_TRUE(FsckCleanCopy(src, &fsck)) << fsck;
    const Outcome checked = Check(src);
    EXPECT_FALSE(checked.error) << fstest::Text(checked.error);
    // A copy to a new file (every block moves after a new journal) and a
    // copy onto itself at the same size (the journal stays).
    const std::string copy = dir.File("copy" + std::to_string(index) + ".img");
    const std::string inplace = dir.File("inplace" + std::to_string(index) + ".img");
    ASSERT_TRUE(TestSupport::CopyImage(src, inplace));
    const fstest::RunResult runs[] = {
        fstest::FsProc("copy " + src + " " + copy),
        fstest::FsProc("copy " + inplace + " " + inplace),
    };
    const std::string outputs[] = {copy, inplace};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(outputs[i]);
      EXPECT_EQ(runs[i].keys.at("result"), "0x0") << runs[i].out;
      const JournalParams after = ReadParams(outputs[i]);
      for (int k = 3; k < 8; ++k) EXPECT_EQ(after.sb[k], after.jh[k]) << "word " << k;
      EXPECT_TRUE(DriverTakes(after.jh, after.blockSize));
      // Where the driver took the source's header, the copy keeps it.
      if (DriverTakes(ReadParams(src).jh, before.blockSize)) {
        for (int k = 3; k < 8; ++k) EXPECT_EQ(after.jh[k], ReadParams(src).jh[k]) << "word " << k;
      }
      EXPECT_TRUE(FsckCleanCopy(outputs[i], &fsck)) << fsck;
      disks.push_back({outputs[i], "reiserfs"});
      names.push_back(std::string(row.what) + ": " + outputs[i]);
    }
    ++index;
  }
  // Volumes the formatter makes, of each block size the driver mounts.
  for (const int bytes : {1024, 2048, 4096}) {
    const std::string img = dir.File("format" + std::to_string(bytes) + ".img");
    const fstest::RunResult made =
        fstest::FsProc("format " + img + " --type reiserfs --size " + std::to_string(kVolumeBytes) +
                       " --cluster " + std::to_string(bytes));
    ASSERT_EQ(made.keys.at("result"), "0x0") << made.out;
    const JournalParams p = ReadParams(img);
    EXPECT_EQ(p.blockSize, static_cast<uint64_t>(bytes));
    for (int k = 3; k < 8; ++k) EXPECT_EQ(p.sb[k], p.jh[k]) << bytes << " word " << k;
    EXPECT_TRUE(DriverTakes(p.jh, p.blockSize)) << bytes;
    disks.push_back({img, "reiserfs"});
    names.push_back("formatted with " + std::to_string(bytes) + "-byte blocks");
  }
  // A boot takes up to 25 disks (vda to vdy), so the 42 here take two
  // boots, where 20 a boot took three.
  const size_t disksPerBoot = 25;
  std::vector<fstest::GuestReadBack> read;
  for (size_t first = 0; first < disks.size(); first += disksPerBoot) {
    const std::vector<fstest::GuestDisk> some(
        disks.begin() + first, disks.begin() + std::min(disks.size(), first + disksPerBoot));
    std::string skip;
    const std::vector<fstest::GuestReadBack> got = fstest::ReadBackInGuest(some, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    read.insert(read.end(), got.begin(), got.end());
  }
  ASSERT_EQ(read.size(), disks.size());
  // The guest's driver refuses mkreiserfs's 3.5 volumes whatever their
  // journal ("Structure needs cleaning"): their copies are held to the
  // same verdict, and to the rule above.
  EXPECT_EQ(read[0].mount, "rw");
  EXPECT_EQ(read[2].mount, "rw");
  for (size_t i = pristine; i < read.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Each copy reads back as its source's pristine volume; formatted
    // volumes hold an empty root.
    const std::string& name = names[i];
    if (name.find("formatted") == 0) {
      EXPECT_EQ(read[i].mount, "rw");
      continue;
    }
    const size_t from = name.find("3.5") == 0 ? 1 : name.find("1 KiB") == 0 ? 2 : 0;
    // A refusal names the device: the kernel's reason is compared.
    const auto verdict = [](const std::string& mount) {
      const size_t reason = mount.rfind("failed: ");
      return reason == std::string::npos ? mount : mount.substr(reason);
    };
    EXPECT_EQ(verdict(read[i].mount), verdict(read[from].mount));
    EXPECT_EQ(read[i].manifest, read[from].manifest);
  }
}

}  // namespace
