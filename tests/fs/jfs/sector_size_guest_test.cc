// The Linux driver on disks of 4096-byte sectors (the guest's disks given
// those sectors): a volume formatted on such sectors, and a volume jfs_mkfs
// made on a loop device of them copied onto a larger volume and shrunk in
// place, each holding the fixture writer's files, are mounted by the
// kernel, every file read back equal, and written to; jfs_fsck and our own
// check then find each clean.
#include <gtest/gtest.h>

#include <algorithm>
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
constexpr uint32_t kSector = 4096;

const char kFixtureFiles[] = " --files 4 --sparse --fill --fragmented --second-extent --subdir";

// Each disk's files after "@@ vdX", then a file written and one removed
// through the driver.
const char kReadAndWrite[] = R"sh(for d in vda vdb vdc; do
  mkdir -p /m/$d
  echo "@@ $d"
  if mount -t jfs /dev/$d /m/$d; then
    manifest /m/$d
    head -c 3000000 /dev/urandom > /m/$d/written
    rm /m/$d/file1
    umount /m/$d
  else
    echo "mount failed"
  fi
done
)sh";

std::string Fixture() {
  return "python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") + "' ";
}

// The fixture writer's listing as the guest's manifest prints regular
// files: "<sha256>  ./<path>", sorted.
std::string AsManifest(const std::string& path) {
  const fstest::RunResult r = fstest::Run(Fixture() + "'" + path + "' --dump");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    const size_t size = l.find(" size="), sha = l.find(" sha256=");
    if (size == std::string::npos || sha == std::string::npos) continue;
    lines.push_back(l.substr(sha + 8, 64) + "  ./" + l.substr(0, size));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The regular-file lines of a guest manifest, sorted.
std::string Files(const std::string& manifest) {
  std::vector<std::string> lines;
  std::istringstream in(manifest);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 66 && l.compare(64, 4, "  ./") == 0) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(JfsSectorSizeGuest, KernelMountsAndWritesVolumesOn4096ByteSectors) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfs_mkfs or jfs_fsck is not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fstest::ScratchDir dir;
  const std::string sectors = " --sector-size " + std::to_string(kSector);

  const std::string formatted = NewImage(dir.File("formatted.img"), 64 * kMiB);
  fstest::RunResult r = fstest::FsProc("format '" + formatted + "' --type jfs" + sectors);
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  ASSERT_EQ(fstest::Run(Fixture() + "'" + formatted + "'" + kFixtureFiles).exitCode, 0);

  const std::string source = NewImage(dir.File("source.img"), 48 * kMiB);
  {
    LoopDevice loop(source, kSector);
    if (loop.device.empty())
      GTEST_SKIP() << "losetup refused a loop device of " << kSector << "-byte sectors";
    ASSERT_EQ(fstest::Run("jfs_mkfs -q " + loop.device).exitCode, 0);
  }
  ASSERT_EQ(
      fstest::Run(Fixture() + "'" + source + "'" + kFixtureFiles + " --free-iags 20").exitCode, 0);
  const std::string copied = NewImage(dir.File("copied.img"), 100 * kMiB);
  r = fstest::FsProc("copy '" + source + "' '" + copied + "'" + sectors);
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  r = fstest::FsProc("copy '" + source + "' '" + source + "' --size " + std::to_string(24 * kMiB) +
                     sectors);
  ASSERT_EQ(r.keys["result"], "0x0") << r.out;
  fstest::Run("truncate -s " + std::to_string(24 * kMiB) + " '" + source + "'");

  const std::vector<std::string> disks = {formatted, copied, source};
  std::vector<std::string> expected;
  for (const std::string& disk : disks) {
    expected.push_back(AsManifest(disk));
    ASSERT_NE(expected.back().find("  ./dir/n11\n"), std::string::npos) << expected.back();
  }

  const TestSupport::GuestRun run = TestSupport::RunInGuest(
      std::string(TestSupport::kGuestManifest) + kReadAndWrite, disks, 300, kSector);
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
  const char* names[] = {"vda", "vdb", "vdc"};
  for (size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE(disks[i]);
    EXPECT_EQ(listings[names[i]].find("mount failed"), std::string::npos);
    EXPECT_EQ(Files(listings[names[i]]), expected[i]);
    // After the driver's writes.
    EXPECT_EQ(FsckVerdict(disks[i]), "clean");
    EXPECT_EQ(fstest::FsProc("check '" + disks[i] + "' --full" + sectors).keys["verdict"], "clean");
  }
}

}  // namespace
}  // namespace resizer
