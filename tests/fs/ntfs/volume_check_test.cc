// Whole volumes made by mkntfs (512-byte to 64 KiB clusters) and filled by
// ntfscp and ov_ntfs_populate: detection, the whole check, the used-cluster
// bitmap against $Bitmap as ntfscat reads it and against the system-file
// sizes ntfsinfo reports, the volume facts against fsntfsinfo (written apart
// from ntfs-3g), and the label and dirty flag against ntfslabel and ntfsinfo.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs/framework/request.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kImageBytes = 64ull << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first number after `label` in `text`, or -1.
int64_t NumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + label.size()));
}

// The "Allocated size" of attribute `type` (for instance "$BITMAP (0xb0)")
// of record `record`, as ntfsinfo dumps it.
int64_t AllocatedSize(const std::string& image, int record, const std::string& type) {
  const std::string dump = Tool({"ntfsinfo", "-f", "-i", std::to_string(record), image}).out;
  const size_t at = dump.find("Dumping attribute " + type);
  if (at == std::string::npos) return -1;
  return NumberAfter(dump.substr(at), "Allocated size:");
}

// The value of a "Name\t\t: value" line of fsntfsinfo.
std::string Field(const std::string& text, const std::string& name) {
  for (const std::string& line : TestSupport::Lines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (key != name) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return "?";
}

class NtfsVolumes : public ::testing::TestWithParam<uint32_t> {
 protected:
  static void SetUpTestSuite() { dir_ = new TestSupport::TempDir("ov_ntfs"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The image of this cluster size, made on first use.
  std::string Image() {
    const uint32_t cluster = GetParam();
    const std::string path = *dir_ / ("vol" + std::to_string(cluster) + ".img");
    if (!Tool({"test", "-f", path}).status) return path;
    const std::string payload = *dir_ / "payload.bin";
    std::ofstream(payload) << std::string(70000, 'p');
    EXPECT_TRUE(MakeVolume(path, kImageBytes, cluster, "Vol" + std::to_string(cluster)));
    std::vector<std::string> fill = {"mkdir", "/d",   "file", "/d/a", "200000", "many", "/d",
                                     "300",   "link", "/d/a", "/d/b", "links",  "/d/a", "30"};
    if (cluster <= 4096) fill.insert(fill.end(), {"cmkdir", "/c", "file", "/c/z", "300000"});
    EXPECT_TRUE(Populate(path, fill));
    EXPECT_EQ(Tool({"ntfscp", "-f", "-q", path, payload, "/copied"}).status, 0);
    return path;
  }

  static TestSupport::TempDir* dir_;
};
TestSupport::TempDir* NtfsVolumes::dir_ = nullptr;

TEST_P(NtfsVolumes, DetectedAndCheckedClean) {
  const std::string image = Image();
  ASSERT_EQ(Tool({"ntfsfix", "-n", image}).status, 0);
  FsProcRun detect = FsProc({"detect", image});
  EXPECT_EQ(detect.keys["type"], "ntfs");
  EXPECT_EQ(detect.keys["block_size"], std::to_string(GetParam()));
  FsProcRun check = FsProc({"check", image, "--mode", "0"});
  EXPECT_EQ(check.status, 0) << check.keys["message"];
  EXPECT_EQ(check.keys["verdict"], "clean");

  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image, false));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(0, nullptr);
  const bool compressed = GetParam() <= 4096;
  // /d/a (32 names, most in extension records), 300 small files,
  // /copied and /c/z.
  EXPECT_EQ(p.fileCount, 302u + (compressed ? 1 : 0));
  EXPECT_EQ(p.HardLinkSurplus(), 31u);
  EXPECT_EQ(p.directoryCount, 2u + (compressed ? 1 : 0));  // root, /d, /c
  EXPECT_EQ(p.totalFileBytes, 200000u + 300 * 100 + 70000 + (compressed ? 300000 : 0));
  EXPECT_EQ(p.warnings & 0x28, 0u);
  EXPECT_FALSE(p.BackupBootInMiddle());
  // The 300 entries of /d need index buffers of the standard size, counted
  // in their size class.
  uint64_t indexSectors = 0;
  for (uint32_t i = 0; i < 7; ++i) indexSectors += p.IndexStatistic(i);
  EXPECT_GT(indexSectors, 0u);
}

TEST_P(NtfsVolumes, UsedClustersAgreeWithTheVolume) {
  const std::string image = Image();
  const std::string quickOut = image + ".quick", fullOut = image + ".full";
  FsProcRun quick = FsProc({"bitmap", image, "--mode", "1", "--out", quickOut});
  FsProcRun full = FsProc({"bitmap", image, "--mode", "0", "--out", fullOut});
  ASSERT_EQ(quick.status, 0);
  ASSERT_EQ(full.status, 0);

  // The quick read hands out $Bitmap itself.
  const uint64_t clusters = (kImageBytes - 512) / GetParam();
  std::string onDisk = Tool({"ntfscat", "-f", image, "$Bitmap"}).out;
  ASSERT_GE(onDisk.size(), (clusters + 7) / 8);
  onDisk.resize((clusters + 7) / 8);
  if (clusters % 8) onDisk.back() = static_cast<char>(onDisk.back() & ((1 << (clusters % 8)) - 1));
  EXPECT_EQ(ReadFile(quickOut), onDisk);
  const uint64_t freeByNtfsinfo =
      NumberAfter(Tool({"ntfsinfo", "-f", "-m", image}).out, "Free Clusters:");
  EXPECT_EQ(std::stoull(quick.keys["used_blocks"]), clusters - freeByNtfsinfo);

  // The whole check leaves out $LogFile, the MFT bitmap and $Bitmap, which
  // a copy rebuilds, and nothing else.
  const int64_t left = AllocatedSize(image, 0, "$BITMAP (0xb0)") +
                       AllocatedSize(image, 2, "$DATA (0x80)") +
                       AllocatedSize(image, 6, "$DATA (0x80)");
  EXPECT_EQ(std::stoull(full.keys["used_blocks"]),
            std::stoull(quick.keys["used_blocks"]) - static_cast<uint64_t>(left) / GetParam());
  const std::string q = ReadFile(quickOut), f = ReadFile(fullOut);
  ASSERT_EQ(q.size(), f.size());
  for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(f[i] & ~q[i], 0) << "byte " << i;
}

TEST_P(NtfsVolumes, FactsAgreeWithIndependentReader) {
  const std::string image = Image();
  const std::string info = Tool({"fsntfsinfo", image}).out;
  if (info.empty()) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image, false));
  resizer::NTFSProcessor& p = *placed.processor;
  p.ReadControlStructures(1, nullptr);
  uint64_t serial = 0;
  for (int i = 7; i >= 0; --i) serial = serial << 8 | p.volumeId[i];
  EXPECT_EQ(std::stoull(Field(info, "Serial number"), nullptr, 16), serial);
  EXPECT_EQ(NumberAfter(info, "Cluster block size\t\t: "), GetParam());
  EXPECT_EQ(NumberAfter(info, "MFT entry size\t\t\t: "), p.RecordSize());
  std::string label;
  for (char16_t c : p.label) {
    if (c == 0) break;
    label.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(Field(info, "Name"), label);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsVolumes,
                         ::testing::Values(512, 1024, 2048, 4096, 8192, 16384, 32768, 65536),
                         ::testing::PrintToStringParamName());

class NtfsLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "label.img";
    ASSERT_TRUE(MakeVolume(image_, 16 << 20, 4096, "Before"));
  }
  std::string NtfsLabelSays() {
    std::string out = Tool({"ntfslabel", "-f", image_}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  TestSupport::TempDir dir_{"ov_ntfs_label"};
  std::string image_;
};

TEST_F(NtfsLabel, ReadAndWrittenAsNtfslabelSeesIt) {
  EXPECT_EQ(FsProc({"label", image_, "--mode", "1"}).keys["label"], NtfsLabelSays());
  FsProcRun set = FsProc({"label", image_, "Renamed Volume"});
  EXPECT_EQ(set.status, 0) << set.keys["message"];
  EXPECT_EQ(set.keys["label"], "Renamed Volume");
  EXPECT_EQ(NtfsLabelSays(), "Renamed Volume");
  EXPECT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
  // Longer than the volume holds (32 units): refused, the label kept; 32
  // units are written whole.
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  EXPECT_EQ(FsProc({"label", image_, forty}).status, 2);
  EXPECT_EQ(NtfsLabelSays(), "Renamed Volume");
  EXPECT_EQ(FsProc({"label", image_, forty.substr(0, 32)}).status, 0);
  EXPECT_EQ(NtfsLabelSays(), forty.substr(0, 32));
  EXPECT_EQ(FsProc({"label", image_, "--mode", "1"}).keys["label"], forty.substr(0, 32));
  // An empty label empties the name.
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image_, true));
  resizer::TargetParameters target;
  target.labelGiven = 1;
  placed.processor->SetVolumeLabel(&target);
  placed.disk.reset();
  EXPECT_EQ(NtfsLabelSays(), "");
  EXPECT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
}

// $Volume's record filled by a resident stream until a 32-character name
// no longer fits beside it: the label is refused and the record stays as
// it was; a shorter name still fits.
TEST_F(NtfsLabel, LabelThatDoesNotFitIsRefusedUnchanged) {
  ASSERT_TRUE(Populate(image_, {"stream", "/$Volume", "pad", "480"}));
  const std::string before = Tool({"md5sum", image_}).out;
  const FsProcRun refused = FsProc({"label", image_, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.keys.at("result"), "0x70009");
  EXPECT_EQ(refused.keys.at("message"), "Cannot set volume label.");
  EXPECT_EQ(refused.keys.count("modified"), 0u);
  EXPECT_EQ(Tool({"md5sum", image_}).out, before);
  EXPECT_EQ(NtfsLabelSays(), "Before");
  EXPECT_EQ(FsProc({"label", image_, "Short"}).status, 0);
  EXPECT_EQ(NtfsLabelSays(), "Short");
  EXPECT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
}

TEST_F(NtfsLabel, DirtyFlagSeenByNtfs3g) {
  EXPECT_EQ(NumberAfter(Tool({"ntfsinfo", "-f", "-m", image_}).out, "Volume Flags: 0x"), 0);
  FsProcRun dirty = FsProc({"label", image_, "--dirty"});
  EXPECT_EQ(dirty.status, 0) << dirty.keys["message"];
  EXPECT_NE(Tool({"ntfsinfo", "-f", "-m", image_}).out.find("DIRTY"), std::string::npos);
  // ntfs-3g refuses to change a volume scheduled for a check.
  EXPECT_NE(Tool({"ntfslabel", image_, "Other"}).status, 0);
  EXPECT_EQ(Tool({"ntfsfix", "-n", image_}).status, 0);
  EXPECT_EQ(NtfsLabelSays(), "Before");
}

}  // namespace

namespace {

// Clusters above 64 KiB, which mkntfs writes with the sectors-per-cluster
// byte as a negative power of two (0xF8 for 128 KiB of 512-byte sectors):
// such a volume is sound, ntfsfix passes it and ntfs-3g mounts it. It is
// read, or refused as unsupported, never called damaged; a copy that
// succeeds passes ntfsfix.
TEST(NtfsLargeClusters, AreReadOrRefusedAsUnsupportedNotCalledDamaged) {
  TestSupport::TempDir dir("ov_ntfs_large_clusters");
  for (const uint32_t cluster : {131072u, 2097152u}) {
    SCOPED_TRACE(cluster);
    const std::string image = dir / "large.img", copy = dir / "copy.img";
    ASSERT_TRUE(MakeVolume(image, uint64_t{cluster} * 300, cluster));
    ASSERT_EQ(Tool({"ntfsfix", "-n", image}).status, 0);
    FsProcRun check = FsProc({"check", image});
    EXPECT_NE(check.keys["verdict"], "errors") << check.keys["message"];
    FsProcRun copied = FsProc({"copy", image, copy});
    if (copied.keys["result"] == "0x0") {
      EXPECT_EQ(Tool({"ntfsfix", "-n", copy}).status, 0);
    }
    Tool({"rm", "-f", copy});
  }
}

}  // namespace
