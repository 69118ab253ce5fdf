// Log replay: volumes left in use with records in their inline log (made
// by the test-only fixture writer) are read as their log leaves them
// without a write, replayed home by the fix-up so that jfs_fsck finds them
// clean, and bad logs are refused before anything is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"
#include "jfs_test_support.h"

namespace resizer {
namespace {

using namespace jfstest;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kLogByte = 16128ull * 4096;  // the log jfs_mkfs places in 64 MiB

Common::Error Fixup(const std::string& path) {
  Common::Error error;
  std::unique_ptr<Fdisk::FileDisk> disk = Fdisk::FileDisk::Open(path, 512, true, &error);
  if (!disk) return error;
  PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = 512;
  source.size = disk->GetSize();
  source.allowedTypes = kAllTypes;
  TargetParameters target;
  return RunRequest(kDetectSource | kFixSourceAfterRestore, &target, &source, nullptr, nullptr);
}

// The log's replay written home, without the check a fix-up makes first.
Common::Error ReplayOnly(const std::string& path) {
  Common::Error error;
  std::unique_ptr<Fdisk::FileDisk> disk = Fdisk::FileDisk::Open(path, 512, true, &error);
  if (!disk) return error;
  try {
    JFSProcessor p;
    p.SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
    p.ReadSuperblock();
    p.RecoverJournal(false);
  } catch (const Common::Error& e) {
    return e;
  }
  return disk->Flush();
}

// A 64 MiB jfs_mkfs volume with three files and a fourth in its log. With
// `expected`, the fixture writer also gives the inode page the logged
// transaction leaves, at the block it names.
struct ExpectedPage {
  std::string bytes;
  uint64_t block = 0;
};

std::string PendingVolume(const fstest::ScratchDir& dir, const std::string& log,
                          ExpectedPage* expected = nullptr) {
  const std::string path = MakeVolume(dir, "pending.img", kVolumeBytes);
  const std::string page = dir.File("expected.page");
  const std::string fixture = "python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                              "' '" + path + "' --files 3 --log " + log +
                              (expected ? " --expect '" + page + "'" : "");
  const fstest::RunResult run = fstest::Run(fixture);
  EXPECT_EQ(run.exitCode, 0);
  if (expected) {
    std::ifstream f(page, std::ios::binary);
    expected->bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    const size_t at = run.out.find("redo_block=");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) expected->block = std::stoull(run.out.substr(at + 11));
  }
  return path;
}

std::string ReadPage(const std::string& path, uint64_t block) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(block * 4096));
  std::string page(4096, '\0');
  f.read(page.data(), 4096);
  return page;
}

std::string Copy(const fstest::ScratchDir& dir, const std::string& from, const char* name) {
  const std::string to = dir.File(name);
  fstest::Run("cp --sparse=always '" + from + "' '" + to + "'");
  return to;
}

std::string FsckUserFiles(const std::string& path) {
  const std::string out = fstest::Run("jfs_fsck -n -f '" + path + "'").out;
  if (out.find("Filesystem is clean.") == std::string::npos) return "not clean:\n" + out;
  const size_t at = out.find(" user files.");
  const size_t from = out.rfind(' ', at - 1);
  return at == std::string::npos ? out : out.substr(from + 1, at - from - 1);
}

void Patch(const std::string& path, uint64_t at, uint32_t value, int bytes = 4) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  for (int i = 0; i < bytes; ++i) f.put(static_cast<char>(value >> (8 * i)));
}

TEST(JFSLogReplay, PendingFileIsReadWithoutWriteAndReplayedHome) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  // "spanning" adds an older uncommitted transaction whose record crosses
  // a log page, "largest" one whose record holds the most data a record
  // may, over three pages: each is read and skipped.
  for (const char* log : {"committed", "spanning", "largest"}) {
    SCOPED_TRACE(log);
    ExpectedPage expected;
    const std::string path = PendingVolume(dir, log, &expected);
    const std::string before = fstest::Sha256(path, 0, kVolumeBytes);

    Outcome read = Check(path);
    ASSERT_FALSE(read.error) << fstest::Text(read.error);
    EXPECT_EQ(read.info.fileCount, 4u);
    EXPECT_EQ(read.info.totalFileBytes, 3 * 5000 + 3 * 5000 + 6000u);  // 5000+10000+15000+6000
    EXPECT_EQ(fstest::Sha256(path, 0, kVolumeBytes), before) << "reading wrote to the volume";

    ASSERT_FALSE(Fixup(path));
    // The redo records' data land home byte for byte, as the transaction
    // the fixture writer logged leaves the inode page.
    ASSERT_EQ(expected.bytes.size(), 4096u);
    EXPECT_TRUE(ReadPage(path, expected.block) == expected.bytes);
    EXPECT_EQ(FsckUserFiles(path), "4");
    Outcome replayed = Check(path);
    ASSERT_FALSE(replayed.error) << fstest::Text(replayed.error);
    EXPECT_EQ(replayed.info.fileCount, 4u);
    EXPECT_EQ(replayed.info.freeBlocks, read.info.freeBlocks);
    EXPECT_EQ(std::to_string(replayed.info.freeBlocks * 4), FsckFreeKilobytes(path));
    // A replayed log is not replayed again.
    const std::string after = fstest::Sha256(path, 0, kVolumeBytes);
    ASSERT_FALSE(Fixup(path));
    EXPECT_EQ(fstest::Sha256(path, 0, kVolumeBytes), after);
    std::remove(path.c_str());
  }
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The first byte at which two replayed copies differ, apart from what
// jfs_fsck writes for its own bookkeeping: its service log in the fsck
// workspace, the superblocks' note of which service log is newest (byte
// 100) and the unused tail of the log superblock page past the active
// table. Empty when they agree.
std::string FirstDifference(const std::string& ours, const std::string& reference) {
  const std::vector<char> a = ReadAll(ours), b = ReadAll(reference);
  if (a.size() != b.size() || a.size() < kLogByte + 8192) return "sizes differ";
  const auto* sb = reinterpret_cast<const uint8_t*>(a.data()) + 32768;
  const jfs::Extent workspace = jfs::LoadExtent(sb + jfs::kSbFsckExtent);
  const uint64_t wsFrom = workspace.address * 4096, wsTo = wsFrom + workspace.length * 4096;
  for (uint64_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i] || (i >= wsFrom && i < wsTo) || i == 32768 + 100 || i == 61440 + 100 ||
        (i >= kLogByte + 4096 + 68 + 2048 && i < kLogByte + 8192))
      continue;
    return "byte " + std::to_string(i) + " (block " + std::to_string(i / 4096) + ")";
  }
  return "";
}

// Our replay gives the same volume as jfs_fsck's replay on a copy. Debian's
// jfs_fsck 1.1.15 build replays no record's data: its replay loop reads each
// record's data into one buffer, while the code that applies redo pages and
// update-map extent lists reads another buffer that nothing writes (two
// separate objects in its binary; built from the upstream source, the two
// are one and its replay gives these volumes byte for byte). So it takes the
// last segment of every redo-page record that carries data for one of no
// lines and refuses the record as out of range ("doAfter: updatePage
// failed", rc 274, before any page is read), and it reads update-map extent
// lists as zeros. Its judgement is taken where it holds: on records whose
// whole content is their descriptor. "maps" frees extents (also through a
// dropped directory page), re-allocates one in a newer transaction (the
// newest record decides) and leaves a newest transaction uncommitted,
// leaving files whose blocks are free (a volume only the map comparison
// judges); "uncommitted" leaves a whole new file uncommitted, so the volume
// stays clean with its three files.
void ExpectSameReplay(const fstest::ScratchDir& dir, const char* log, const char* files) {
  SCOPED_TRACE(log);
  const std::string path = PendingVolume(dir, log);
  const std::string reference = Copy(dir, path, "reference.img");
  const fstest::RunResult fsck = fstest::Run("jfs_fsck -p '" + reference + "'");
  ASSERT_EQ(fsck.exitCode, 0);
  if (fsck.out.find("logredo failed") != std::string::npos) {
    std::remove(path.c_str());
    std::remove(reference.c_str());
    GTEST_SKIP() << "this jfs_fsck replays no redo record's data (rc 274); the log \"" << log
                 << "\" is judged by jfs_fsck -n -f and the fixture writer's page";
  }
  if (*files) {
    ASSERT_FALSE(Fixup(path));
  } else {
    // Maps the files do not match once replayed: the fix-up refuses the
    // volume before it writes, and the replay alone is compared.
    const std::string before = fstest::Sha256(path, 0, kVolumeBytes);
    EXPECT_EQ(Fixup(path).Code(), kErrCorruptBlockBitmap);
    EXPECT_EQ(fstest::Sha256(path, 0, kVolumeBytes), before);
    ASSERT_FALSE(ReplayOnly(path));
  }
  EXPECT_EQ(FirstDifference(path, reference), "");
  if (*files) {
    EXPECT_EQ(FsckUserFiles(path), files);
    Outcome r = Check(path);
    ASSERT_FALSE(r.error) << fstest::Text(r.error);
    EXPECT_EQ(std::to_string(r.info.fileCount), files);
  }
  std::remove(path.c_str());
  std::remove(reference.c_str());
}

TEST(JFSLogReplay, ReplayMatchesFsckByteForByte) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  // The count of user files jfs_fsck finds after our replay; "" not clean.
  ExpectSameReplay(dir, "maps", "");
  ExpectSameReplay(dir, "uncommitted", "3");
}

// Committed redo records with data, one crossing three log pages, against
// a jfs_fsck whose replay reads them (see above); skipped with the reason
// where it does not.
TEST(JFSLogReplay, ReplayOfRecordDataMatchesFsck) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  for (const char* log : {"committed", "largest"}) {
    ExpectSameReplay(dir, log, "4");
    if (IsSkipped() || HasFatalFailure()) return;
  }
}

// A directory page the log holds as a new page (the header, sorted table
// and entries a split writes; its free slots never logged nor written
// home) gets its free list from the replay, which must leave the sorted
// table's four slots out of it however few entries the table holds yet.
// The list named the table's slots past those its entries filled, and the
// check refused the replayed directory as corrupted: a volume the guest
// left mounted was refused so on about half its fills. The subdirectory's
// 12 entries are links of one file, which jfs_fsck counts against them.
TEST(JFSLogReplay, NewDirectoryPageKeepsItsSortedTableOffTheFreeList) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string path = MakeVolume(dir, "newpage.img", kVolumeBytes);
  ASSERT_EQ(fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                        "' '" + path + "' --files 3 --subdir --log new-dir-page")
                .exitCode,
            0);
  const std::string before = fstest::Sha256(path, 0, kVolumeBytes);
  Outcome read = Check(path);
  ASSERT_FALSE(read.error) << fstest::Text(read.error);
  EXPECT_EQ(fstest::Sha256(path, 0, kVolumeBytes), before) << "reading wrote to the volume";

  ASSERT_FALSE(Fixup(path));
  EXPECT_EQ(FsckUserFiles(path), "4");
  Outcome replayed = Check(path);
  ASSERT_FALSE(replayed.error) << fstest::Text(replayed.error);
  EXPECT_EQ(replayed.info.fileCount, read.info.fileCount);
}

// The fix-up and the check both refuse the volume, and nothing is written.
void ExpectRefusedUntouched(const std::string& path, Common::ErrorCode code) {
  const std::string before = fstest::Sha256(path, 0, kVolumeBytes);
  Common::Error e = Fixup(path);
  EXPECT_EQ(e.Code(), code) << fstest::Text(e);
  EXPECT_EQ(fstest::Sha256(path, 0, kVolumeBytes), before);
  EXPECT_EQ(Check(path).error.Code(), code);
}

TEST(JFSLogReplay, BadLogIsRefusedBeforeAnyWrite) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pending = PendingVolume(dir, "committed");
  // The newest record, the commit, ends the last written log page.
  std::string out = fstest::Run("python3 -c \"import struct;f=open('" + pending +
                                "','rb');f.seek(" + std::to_string(kLogByte + 2 * 4096) +
                                ");print(struct.unpack('<IHH',f.read(8))[2])\"")
                        .out;
  const uint64_t commitEnd = kLogByte + 2 * 4096 + std::stoull(out);
  const struct {
    const char* name;
    uint64_t at;
    uint32_t value;
    int bytes;
    Common::ErrorCode code;
  } cases[] = {
      {"log magic", kLogByte + 4096, 0x12345678, 4, kErrInvalidFileSystem},
      {"log version", kLogByte + 4096 + 4, 2, 4, kErrUnsupportedFSVersion},
      {"record too long", commitEnd - 36 + 10, 8196, 2, kErrUnfinishedTransactions},
      {"unknown record", commitEnd - 36 + 8, 0x0100, 2, kErrUnfinishedTransactions},
      {"log larger than its extent", kLogByte + 4096 + 12, 100000, 4, kErrUnfinishedTransactions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Copy(dir, pending, "bad.img");
    Patch(path, c.at, c.value, c.bytes);
    ExpectRefusedUntouched(path, c.code);
    std::remove(path.c_str());
  }
  // A committed redo record whose data end in a segment of no lines, which
  // jfs_fsck's replay refuses as out of range.
  SCOPED_TRACE("empty segment");
  ExpectRefusedUntouched(PendingVolume(dir, "empty-segment"), kErrUnfinishedTransactions);
}

// The replay rebuilds the block map and the fileset inode map from their
// persistent maps and leaves the aggregate's inode map as it lies, so the
// volume it leaves is held to what its files use, as one out of use is.
// Damage there the replay carries (a block no file uses marked in use, a
// summary page's count of leaves, the aggregate map's summary of free
// inodes) is refused by the check and by the fix-up before it writes: the
// fix-up passed each on, marked clean, and jfs_fsck then named the maps.
TEST(JFSLogReplay, MapsTheReplayCarriesAreHeldToTheFiles) {
  if (!HaveJfsTools()) GTEST_SKIP() << "jfsutils is not installed";
  fstest::ScratchDir dir;
  const std::string pending = PendingVolume(dir, "committed");
  ASSERT_FALSE(Check(pending).error);
  constexpr uint64_t kDmap0 = jfs::kBlockMapPos + 4 * 4096;  // after the control and summaries
  constexpr uint64_t kSummary0 = jfs::kBlockMapPos + 3 * 4096;
  constexpr uint64_t kAggregateIag = jfs::kAggregateMapPos + 4096;
  const struct {
    const char* name;
    uint64_t at;
    uint32_t value;
    Common::ErrorCode code;
  } cases[] = {
      // Blocks 6424-6426, far past what the three files use.
      {"dmap 0 persistent map word 200", kDmap0 + 3072 + 4 * 200, 0x000000E0,
       kErrCorruptBlockBitmap},
      {"level-0 summary page leaves", kSummary0, 1025, kErrCorruptBlockBitmap},
      {"aggregate IAG free-inode summary", kAggregateIag + 32, 0x7FFFFFFE, kErrCorruptInodeBitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Copy(dir, pending, "maps.img");
    Patch(path, c.at, c.value);
    ExpectRefusedUntouched(path, c.code);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace resizer
