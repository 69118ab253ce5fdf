// The deletion of excluded files after a filtered restore: a volume is
// listed with some files left out, only the clusters a filtered backup
// copies are written to an empty image, and the fix-up after the restore
// must leave a volume ntfsfix -n accepts, whose listing (ntfsls -R) holds
// exactly the kept files with their contents (ntfscat md5) unchanged, and
// which our own whole check finds clean. Also the packing of rebuilt
// indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "common/text_conversion.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/request.h"
#include "fs/ntfs/index_rebuild.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

class Chooser : public resizer::FileFilterCallback {
 public:
  std::function<int32_t(const std::string&)> decide;
  int32_t OnFile(BackupFileInfo& e) override {
    std::string path;
    Common::WideToUtf8(path, static_cast<const char16_t*>(e.GetNameData()));
    return decide(path);
  }
};

// ntfsls -R paths ("dir/name"), "." and ".." left out.
std::set<std::string> Paths(const std::string& image) {
  const std::string out = Tool({"ntfsls", "-f", "-R", image}).out;
  std::set<std::string> paths;
  std::string dir;
  for (const std::string& line : TestSupport::Lines(out)) {
    if (line.empty()) continue;
    if (line[0] == '/' && line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      if (dir == "/") dir.clear();
      continue;
    }
    if (line == "." || line == "..") continue;
    paths.insert(dir + "/" + line);
  }
  return paths;
}

std::string Md5Of(const std::string& image, const std::string& path) {
  return TestSupport::Md5OfOutput({"ntfscat", "-f", image, path}).out;
}

// Writes the clusters `used` marks (and the boot sector) of `from` into a
// zeroed image `to` of the same size: what restoring a filtered backup
// leaves.
void RestoreClusters(const std::string& from, const std::string& to, const resizer::Bitmap& used,
                     uint64_t clusterBytes, uint64_t bytes) {
  Tool(
      {"sh", "-c", "rm -f '" + to + "' && truncate -s " + std::to_string(bytes) + " '" + to + "'"});
  std::ifstream in(from, std::ios::binary);
  std::fstream out(to, std::ios::in | std::ios::out | std::ios::binary);
  std::string cluster(clusterBytes, '\0');
  for (uint64_t c = 0; c < used.Count(); ++c) {
    if (!used.Get(c) && c != 0) continue;
    in.seekg(static_cast<std::streamoff>(c * clusterBytes));
    in.read(cluster.data(), static_cast<std::streamsize>(clusterBytes));
    out.seekp(static_cast<std::streamoff>(c * clusterBytes));
    out.write(cluster.data(), static_cast<std::streamsize>(clusterBytes));
  }
}

class NtfsExclusion : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    source_ = dir_ / "source.img";
    restored_ = dir_ / "restored.img";
    ASSERT_TRUE(MakeVolume(source_, kBytes, GetParam()));
    // /big keeps a few of 400 files (its index shrinks into fewer blocks
    // or into the root), /half keeps every other one of 300, /gone goes
    // whole, /keep stays whole; hard links across kept and left-out
    // directories.
    ASSERT_TRUE(Populate(source_, {"mkdir",      "/big",  "many",
                                   "/big",       "400",   "mkdir",
                                   "/half",      "many",  "/half",
                                   "300",        "mkdir", "/gone",
                                   "many",       "/gone", "50",
                                   "mkdir",      "/keep", "mkdir",
                                   "/keep/sub",  "file",  "/keep/sub/data.bin",
                                   "300000",     "file",  "/keep/small",
                                   "100",        "file",  "/dropped.bin",
                                   "200000",     "link",  "/keep/small",
                                   "/gone/alias"}));
    ASSERT_EQ(Tool({"ntfsfix", "-n", source_}).status, 0);
  }

  // Lists the source with `decide`, restores what the filter needs and
  // repairs the restored image; the filter.
  void FilteredRestore(const std::function<int32_t(const std::string&)>& decide) {
    try {
      DoFilteredRestore(decide);
    } catch (const Common::Error& e) {
      std::string text;
      Common::WideToUtf8(text, e.Text().c_str());
      const Common::ErrorPlace place = e.Record()->Place();
      FAIL() << std::hex << e.Code() << " " << text << " at " << place.function << ":" << std::dec
             << place.line;
    }
  }
  void DoFilteredRestore(const std::function<int32_t(const std::string&)>& decide) {
    resizer::Bitmap filter, used;
    uint64_t clusterBytes = 0;
    {
      PlacedProcessor placed;
      ASSERT_FALSE(placed.Open(source_, false));
      Chooser chooser;
      chooser.decide = decide;
      placed.processor->TraverseDirectoryTree(&chooser, 0, false);
      placed.processor->ReadControlStructures(0, nullptr);
      placed.processor->GetBitmap(&used);
      placed.processor->GetFilterBitmap(&filter);
      clusterBytes = placed.processor->ClusterBytes();
    }
    RestoreClusters(source_, restored_, used, clusterBytes, kBytes);
    PlacedProcessor placed;
    ASSERT_FALSE(placed.Open(restored_, true));
    placed.processor->SetFileFilterBitmap(&filter);
    resizer::TargetParameters target;
    target.keepBootGeometry = 1;
    placed.processor->FixAfterRestore(&target);
  }

  static constexpr uint64_t kBytes = 48ull << 20;
  TestSupport::TempDir dir_{"ov_ntfs_exclude"};
  std::string source_, restored_;
};

TEST_P(NtfsExclusion, RestoredVolumeHoldsExactlyTheKeptFiles) {
  auto keepBig = [](const std::string& p) {
    return p == "/big/f000007" || p == "/big/f000123" || p == "/big/f000399";
  };
  auto keepHalf = [](const std::string& p) { return (p.back() - '0') % 2 == 0; };
  FilteredRestore([&](const std::string& p) -> int32_t {
    if (p == "/big" || p == "/half") return resizer::EnterOnly;
    if (p.rfind("/big/", 0) == 0) return keepBig(p) ? resizer::IncludeFile : resizer::Exclude;
    if (p.rfind("/half/", 0) == 0) return keepHalf(p) ? resizer::IncludeFile : resizer::Exclude;
    if (p == "/gone" || p == "/dropped.bin") return resizer::Exclude;
    return resizer::IncludeAndEnter;
  });
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", restored_});
  EXPECT_EQ(fix.status, 0) << fix.out;
  std::set<std::string> expected;
  for (const std::string& p : Paths(source_)) {
    if (p.rfind("/gone", 0) == 0 || p == "/dropped.bin") continue;
    if (p.rfind("/big/", 0) == 0 && !keepBig(p)) continue;
    if (p.rfind("/half/", 0) == 0 && !keepHalf(p)) continue;
    expected.insert(p);
  }
  EXPECT_EQ(Paths(restored_), expected);
  for (const char* p : {"/keep/sub/data.bin", "/keep/small", "/big/f000123", "/half/f000002"})
    EXPECT_EQ(Md5Of(restored_, p), Md5Of(source_, p)) << p;
  FsProcRun check = FsProc({"check", restored_, "--mode", "0"});
  EXPECT_EQ(check.keys["verdict"], "clean") << check.keys["message"];
  // The log file was wiped; the left-out data is free again.
  const std::string log = Tool({"ntfscat", "-f", restored_, "$LogFile"}).out;
  EXPECT_EQ(log.find_first_not_of('\xFF'), std::string::npos);
  // A left-out file's record is free, its sequence number one up.
  const uint64_t record = RecordOf(source_, "dropped.bin");
  ASSERT_NE(record, ~uint64_t{0});
  auto header = [&](const std::string& image) {
    const std::string out = Tool({"istat", "-f", "ntfs", image, std::to_string(record)}).out;
    return out.substr(0, out.find("$STANDARD_INFORMATION"));
  };
  const std::string was = header(source_), now = header(restored_);
  EXPECT_NE(was.find("Allocated File"), std::string::npos) << was;
  EXPECT_NE(now.find("Not Allocated File"), std::string::npos) << now;
  const uint64_t oldSequence = std::stoull(was.substr(was.find("Sequence: ") + 10));
  EXPECT_EQ(std::stoull(now.substr(now.find("Sequence: ") + 10)), oldSequence + 1);
  const std::string before = Tool({"ntfsinfo", "-f", "-m", source_}).out;
  const std::string after = Tool({"ntfsinfo", "-f", "-m", restored_}).out;
  auto freeClusters = [](const std::string& info) {
    return std::stoull(info.substr(info.find("Free Clusters:") + 14));
  };
  EXPECT_GT(freeClusters(after), freeClusters(before) + 200000 / GetParam());
}

TEST_P(NtfsExclusion, NothingLeftOutChangesNoIndex) {
  FilteredRestore([](const std::string&) -> int32_t { return resizer::IncludeAndEnter; });
  EXPECT_EQ(Tool({"ntfsfix", "-n", restored_}).status, 0);
  EXPECT_EQ(Paths(restored_), Paths(source_));
  EXPECT_EQ(Md5Of(restored_, "/dropped.bin"), Md5Of(source_, "/dropped.bin"));
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsExclusion, ::testing::Values(512, 4096, 16384),
                         ::testing::PrintToStringParamName());

// A restore driven only by what the backup saved: the check's description,
// the used-cluster bitmap and the filter of `ov_fsproc list`. The fix-up
// runs on a processor loaded from the description through the request
// entry point, which must hand it the filter; the MFT position comes from
// the restored boot sector.
class NtfsSavedRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_ / "source.img";
    restored_ = dir_ / "restored.img";
    ASSERT_TRUE(MakeVolume(source_, kBytes, 4096));
    ASSERT_TRUE(Populate(
        source_, {"mkdir", "/keep", "many", "/keep", "40", "mkdir", "/gone", "many", "/gone", "60",
                  "file", "/keep/data.bin", "300000", "file", "/dropped.bin", "200000"}));
  }

  // The check of the source through the entry point, saved as a backup
  // keeps it.
  resizer::PartitionInformation CheckAndSave() {
    resizer::PartitionInformation saved;
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(source_, 512, false, &error);
    EXPECT_TRUE(disk) << std::hex << error.Code();
    if (!disk) return saved;
    resizer::PartitionInformation info;
    info.disk = disk.get();
    info.sectorSize = 512;
    info.size = disk->GetSize();
    info.allowedTypes = resizer::kAllTypes;
    saved = info;
    error = resizer::RunRequest(
        resizer::kDetectSource | resizer::kReadSourceStructures | resizer::kSaveSourceInfo, nullptr,
        &info, &saved, nullptr);
    EXPECT_FALSE(error) << std::hex << error.Code();
    saved.disk = nullptr;
    return saved;
  }

  // The fix-up of `image` from `saved` with `filter`, as a restore runs it.
  Common::Error LoadedFixup(const std::string& image, resizer::PartitionInformation saved,
                            resizer::Bitmap* filter) {
    Common::Error error;
    auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
    if (!disk) return error;
    bool cancel = false;
    saved.disk = disk.get();
    saved.start = 0;
    saved.size = disk->GetSize();
    saved.cancelFlag = &cancel;
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsNTFS;
    target.keepBootGeometry = 1;
    resizer::ExecuteRequest request;
    request.flags =
        resizer::kLoadSource | resizer::kApplyFileFilter | resizer::kFixSourceAfterRestore;
    request.target = &target;
    request.source = &saved;
    request.filterBitmap = filter;
    return resizer::RunRequest(request);
  }

  static void BitmapFile(const std::string& path, resizer::Bitmap* b) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    b->Init(uint64_t{bytes.size()} * 8);
    if (!bytes.empty()) std::memcpy(b->Bytes(), bytes.data(), bytes.size());
  }

  static constexpr uint64_t kBytes = 32ull << 20;
  TestSupport::TempDir dir_{"ov_ntfs_saved_restore"};
  std::string source_, restored_;
};

TEST_F(NtfsSavedRestore, LoadedFixupKeepsOnlyTheListedFiles) {
  const resizer::PartitionInformation saved = CheckAndSave();
  ASSERT_TRUE(saved.checked);
  ASSERT_EQ(saved.type, resizer::kFsNTFS);
  const std::string select = dir_ / "select.txt";
  std::ofstream(select) << "/keep\n";
  const std::string used = dir_ / "used.bin", kept = dir_ / "filter.bin";
  const FsProcRun list =
      FsProc({"list", source_, "--select", select, "--out", used, "--filter-out", kept});
  ASSERT_EQ(list.status, 0) << list.keys.at("message");
  resizer::Bitmap usedClusters, filter;
  BitmapFile(used, &usedClusters);
  BitmapFile(kept, &filter);
  RestoreClusters(source_, restored_, usedClusters, 4096, kBytes);
  const Common::Error error = LoadedFixup(restored_, saved, &filter);
  ASSERT_FALSE(error) << std::hex << error.Code();

  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", restored_});
  EXPECT_EQ(fix.status, 0) << fix.out;
  std::set<std::string> expected;
  for (const std::string& p : Paths(source_))
    if (p.rfind("/keep", 0) == 0) expected.insert(p);
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(Paths(restored_), expected);
  EXPECT_EQ(Md5Of(restored_, "/keep/data.bin"), Md5Of(source_, "/keep/data.bin"));
  EXPECT_EQ(FsProc({"check", restored_, "--full"}).keys["verdict"], "clean");
}

TEST_F(NtfsSavedRestore, BootSectorOfAnotherGeometryIsRefusedBeforeAnyWrite) {
  const resizer::PartitionInformation saved = CheckAndSave();
  ASSERT_TRUE(saved.checked);
  resizer::Bitmap filter;
  filter.Init(64);
  filter.SetRange(0, 64, true);
  // A blank image, and a volume of another cluster size.
  const std::string other = dir_ / "other.img";
  ASSERT_TRUE(MakeVolume(other, kBytes, 1024));
  Tool({"sh", "-c", "truncate -s " + std::to_string(kBytes) + " '" + restored_ + "'"});
  for (const std::string& image : {restored_, other}) {
    SCOPED_TRACE(image);
    const std::string before = Tool({"md5sum", image}).out;
    EXPECT_EQ(LoadedFixup(image, saved, &filter).Code(), resizer::kErrInvalidFileSystem);
    EXPECT_EQ(Tool({"md5sum", image}).out, before);
  }
}

TEST(NtfsIndexPacking, FewestNodesThenFewestBytesMovedUp) {
  using resizer::ntfs::IndexLayout;
  using resizer::ntfs::PackIndex;
  IndexLayout layout;
  // Everything fits the root's room: a root-only index.
  ASSERT_TRUE(PackIndex({80, 80, 80}, 4032, 400, &layout));
  EXPECT_EQ(layout.rootLevel, 0u);
  EXPECT_EQ(layout.nodes, 0u);
  // One block holds them but the root does not: one leaf under the root.
  ASSERT_TRUE(PackIndex({80, 80, 80}, 4032, 100, &layout));
  EXPECT_EQ(layout.rootLevel, 1u);
  EXPECT_EQ(layout.nodes, 1u);
  // Blocks of 16 + 3 × 80 bytes: five entries need two leaves and one
  // separator; the smallest entry that leaves two fitting halves moves up.
  ASSERT_TRUE(PackIndex({80, 80, 40, 80, 80}, 256, 200, &layout));
  EXPECT_EQ(layout.rootLevel, 1u);
  EXPECT_EQ(layout.nodes, 2u);
  EXPECT_EQ(layout.levels, (std::vector<uint32_t>{0, 0, 1, 0, 0}));
  // An entry that cannot share a block with a last entry is refused.
  EXPECT_FALSE(PackIndex({80, 300, 80}, 256, 100, &layout));
  // Many entries: two levels below the root.
  std::vector<uint32_t> many(2000, 96);
  ASSERT_TRUE(PackIndex(many, 4032, 400, &layout));
  EXPECT_EQ(layout.rootLevel, 2u);
}

}  // namespace
