// Volumes whose journal has a size of its own (mkreiserfs -s, the magic
// "ReIsEr3Fs") with that journal on the same device right after the first
// bitmap: reiserfsck calls them clean and the kernel's driver mounts them,
// so they are checked, copied and resized like volumes of the standard
// journal, every copy keeping the journal's first block, size and magic.
// reiserfsck judges every copy, the fixture's own reader compares the
// files, and the test guest's driver mounts each and reads back what it
// read from the source. A journal elsewhere (mkreiserfs -j on a journal
// file) stays refused as unsupported, with no copy made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/framework/guest_volumes.h"
#include "reiserfs_test_support.h"

namespace {

using namespace reiserfstest;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeBytes = 64 * kMiB;

struct Row {
  const char* options;  // mkreiserfs's
  bool files;           // filled by the fixture writer (3.6 volumes only)
};

const Row kRows[] = {
    {"-s 513", true},
    {"-s 1024", true},
    {"-h tea -s 8000", true},
    {"--format 3.5 -s 600", false},
};

// What a copy carries of its source's journal: the first block, the
// device, the size and the magic.
std::string JournalPlace(const std::string& image) {
  std::string out;
  for (uint64_t at : {12, 16, 20}) out += std::to_string(ReadField(image, 65536 + at, 4)) + " ";
  return out + fstest::Run("dd if='" + image + "' bs=1 skip=65588 count=9 status=none").out;
}

TEST(ReiserFSOwnJournal, CheckedCopiedAndResizedWithTheirJournal) {
  if (!HaveTools()) GTEST_FAIL() << "reiserfsprogs is missing (scripts/test installs it)";
  fstest::ScratchDir dir;
  std::vector<fstest::GuestDisk> disks;
  // For each disk: the index of its source among the disks.
  std::vector<size_t> sourceOf;
  std::vector<std::string> names;
  int index = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.options);
    const std::string n = std::to_string(index++);
    const std::string src = MakeVolume(dir, "src" + n + ".img", kVolumeBytes, row.options);
    ASSERT_EQ(JournalPlace(src).substr(JournalPlace(src).size() - 9), "ReIsEr3Fs");
    if (row.files) {
      ASSERT_EQ(Fixture("files", src, "--files 30 --blocks 3").exitCode, 0);
    }
    std::string fsck;
    ASSERT_TRUE(FsckClean(src, &fsck)) << fsck;
    const Outcome checked = Check(src);
    EXPECT_FALSE(checked.error) << fstest::Text(checked.error);
    const size_t from = disks.size();
    disks.push_back({src, "reiserfs"});
    sourceOf.push_back(from);
    names.push_back(std::string(row.options) + ": source");
    // A copy to a new file, a shrunk one, the smallest one, and the
    // source grown in place.
    const std::string grown = dir.File("grown" + n + ".img");
    ASSERT_TRUE(TestSupport::CopyImage(src, grown));
    fstest::Run("truncate -s " + std::to_string(kVolumeBytes + 32 * kMiB) + " '" + grown + "'");
    const struct {
      const char* what;
      std::string image;
      std::string args;
    } copies[] = {
        {"copy", dir.File("copy" + n + ".img"), ""},
        {"shrunk", dir.File("shrunk" + n + ".img"), " --size " + std::to_string(48 * kMiB)},
        {"minimized", dir.File("min" + n + ".img"), " --minimize"},
        {"grown in place", grown, " --size " + std::to_string(kVolumeBytes + 32 * kMiB)},
    };
    for (const auto& c : copies) {
      SCOPED_TRACE(c.what);
      const std::string input = c.image == grown ? grown : src;
      const fstest::RunResult r = fstest::FsProc("copy " + input + " " + c.image + c.args);
      EXPECT_EQ(r.keys.at("result"), "0x0") << r.out;
      if (r.keys.at("result") != "0x0") continue;
      EXPECT_EQ(JournalPlace(c.image), JournalPlace(src));
      EXPECT_TRUE(FsckClean(c.image, &fsck)) << fsck;
      if (row.files) {
        EXPECT_EQ(Contents(c.image), Contents(src));
      }
      disks.push_back({c.image, "reiserfs"});
      sourceOf.push_back(from);
      names.push_back(std::string(row.options) + ": " + c.what);
    }
  }
  // The journal in a file of its own: refused by the check and by a copy,
  // which leaves no file.
  {
    const std::string journal = dir.File("journal.img");
    fstest::Run("truncate -s " + std::to_string(40 * kMiB) + " '" + journal + "'");
    const std::string host = MakeVolume(dir, "host.img", kVolumeBytes, "-j '" + journal + "'");
    const Outcome checked = Check(host);
    EXPECT_TRUE(checked.error);
    EXPECT_EQ(fstest::Text(checked.error), "Unsupported file system version.");
    const std::string copy = dir.File("host-copy.img");
    const fstest::RunResult r = fstest::FsProc("copy " + host + " " + copy);
    EXPECT_EQ(r.keys.at("result"), "0x7000A") << r.out;
    EXPECT_EQ(fstest::FileBytes(copy), 0u);
  }
  std::string skip;
  const std::vector<fstest::GuestReadBack> read = fstest::ReadBackInGuest(disks, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(read.size(), disks.size());
  // The driver reads each copy as it read the copy's source (it refuses
  // the 3.5 volumes mkreiserfs makes, whatever their journal: their copies
  // are held to the same verdict).
  const auto verdict = [](const std::string& mount) {
    const size_t reason = mount.rfind("failed: ");
    return reason == std::string::npos ? mount : mount.substr(reason);
  };
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (names[i].find("--format 3.5") != 0) {
      EXPECT_EQ(read[i].mount, "rw");
    }
    EXPECT_EQ(verdict(read[i].mount), verdict(read[sourceOf[i]].mount));
    EXPECT_EQ(read[i].manifest, read[sourceOf[i]].manifest);
  }
}

}  // namespace
