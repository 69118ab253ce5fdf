// The smallest destination (ov_fsproc copy --minimize) while the cluster
// size changes: compressed files are stored plain in the new cluster size,
// so the size must count their whole units, and files are rounded up to the
// larger clusters. From a source with compressed, compressed sparse,
// fragmented, sparse and many-named files and a large directory, into a new
// image and in place, into clusters two and four times larger and smaller:
// every result passes ntfsfix -n, ntfsresize -i -f and our whole check on
// the image as the copy leaves it (ended with the volume, whose backup boot
// sector the tools look for at the file's end), keeps every file's ntfscat
// content and the ntfsls -R listing, and has few free clusters; one
// destination cluster less is refused before anything is written. A volume
// placed inside a larger image is minimised without cutting the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kMinimalMiB = 1 << 20;

std::vector<std::string> SourceFiles() {
  std::vector<std::string> files = {"/c/pattern", "/c/sparse", "/c/small", "/c/text",
                                    "/d/big",     "/d/next",   "/s"};
  for (int i = 0; i < 300; i += 41) {
    char name[32];
    std::snprintf(name, sizeof name, "/m/f%06d", i);
    files.push_back(name);
  }
  return files;
}

// A 48 MiB volume: in the compressed directory /c a patterned file that a
// later append fragments, a sparse file (whole units without data), a small
// file and text that compresses unevenly (ntfscp); besides it a fragmented
// file, a file with 40 long extra names, a sparse file and 300 small files.
bool BuildMinimalSource(const TestSupport::TempDir& dir, const std::string& image,
                        uint32_t cluster) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; text.size() < 500000; ++i)
    text += std::to_string(random() % 5000) + (i % 13 ? " " : ".\n");
  const std::string host = dir / "text";
  std::ofstream(host, std::ios::binary).write(text.data(), std::streamsize(text.size()));
  return MakeVolume(image, 48 * kMinimalMiB, cluster) &&
         Populate(image, {"cmkdir", "/c",         "mkdir",   "/d",     "mkdir",    "/m",
                          "file",   "/c/pattern", "900000",  "file",   "/c/small", "5000",
                          "sparse", "/c/sparse",  "3000000", "file",   "/d/big",   "1500000",
                          "file",   "/d/next",    "40000",   "append", "/d/big",   "30000",
                          "append", "/c/pattern", "70000",   "links",  "/d/next",  "40",
                          "sparse", "/s",         "5000000", "many",   "/m",       "300"}) &&
         Tool({"ntfscp", "-f", image, host, "/c/text"}).status == 0;
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeMinimalSource(const TestSupport::TempDir& dir, const std::string& image,
                       uint32_t cluster) {
  return TestSupport::CopySharedImage(
      "ntfs-minimal-source-" + std::to_string(cluster), image,
      [&](const std::string& path) { return BuildMinimalSource(dir, path, cluster); });
}

// The bytes the compressed files of /c take on the volume (the sum of the
// "Compressed size" ntfsinfo shows for them).
uint64_t CompressedBytes(const std::string& image) {
  uint64_t bytes = 0;
  for (const char* path : {"/c/pattern", "/c/sparse", "/c/small", "/c/text"}) {
    const std::string info = Tool({"ntfsinfo", "-v", "-f", "-F", path, image}).out;
    for (const std::string& line : TestSupport::Lines(info)) {
      const size_t at = line.find("Compressed size:");
      if (at != std::string::npos) bytes += std::stoull(line.substr(at + 16));
    }
  }
  return bytes;
}

struct MinimalCase {
  const char* name;
  uint32_t sourceCluster;
  uint32_t resultCluster;
  bool inPlace;
};

const MinimalCase kMinimalCases[] = {
    {"twice larger into a new image", 4096, 8192, false},
    {"four times larger into a new image", 1024, 4096, false},
    {"twice larger in place", 2048, 4096, true},
    {"four times larger in place", 4096, 16384, true},
    {"twice smaller into a new image", 4096, 2048, false},
    {"four times smaller into a new image", 2048, 512, false},
    {"twice smaller in place", 1024, 512, true},
    {"four times smaller in place", 4096, 1024, true},
};

class NtfsMinimalSize : public ::testing::TestWithParam<MinimalCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_minimal"};
};

TEST_P(NtfsMinimalSize, HoldsEveryFileWithFewFreeClusters) {
  const MinimalCase& c = GetParam();
  const std::string source = dir_ / "source.img", spare = dir_ / "spare.img";
  ASSERT_TRUE(MakeMinimalSource(dir_, source, c.sourceCluster));
  const std::vector<std::string> files = SourceFiles();
  const auto before = Digests(source, files);
  const std::string listing = Tool({"ntfsls", "-f", "-R", source}).out;
  const uint64_t compressed = CompressedBytes(source);
  ASSERT_GT(compressed, 0u);
  ASSERT_EQ(Tool({"cp", source, spare}).status, 0);

  const std::string dst = c.inPlace ? source : dir_ / "dst.img";
  const std::string cluster = std::to_string(c.resultCluster);
  FsProcRun run = FsProc({"copy", source, dst, "--minimize", "--cluster", cluster});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  uint64_t bytes = 0;
  const uint64_t freeClusters = MinimisedFreeClusters(dst, c.resultCluster, &bytes);

  ExpectCopyKeepsFiles(dst, cluster, freeClusters, files, before, listing);
  // The size is calculated from what the copy needs, not padded. Larger
  // clusters leave free only what the estimate may count twice (extents of
  // one file meeting in one larger cluster, a compressed unit cut between
  // extents), a few on this source. Smaller clusters also leave free the
  // clusters the compressed data was copied to before its units were
  // decompressed into their own: at most the compressed bytes.
  if (c.resultCluster > c.sourceCluster)
    EXPECT_LE(freeClusters, 4u) << bytes << " bytes";
  else
    EXPECT_LE(freeClusters * c.resultCluster, compressed) << bytes << " bytes";

  // One destination cluster less does not hold it: a copy into a new image
  // of that size (nothing overlaps, so only the size can stop it) is
  // refused before any write, with exactly that size as the one needed.
  run = FsProc({"copy", spare, dir_ / "small.img", "--size",
                std::to_string(bytes - c.resultCluster), "--cluster", cluster});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.keys["message"].rfind("Resizing is unavailable. The volume needs at least " +
                                          std::to_string(bytes) + " bytes",
                                      0),
            0u)
      << run.keys["message"];
  EXPECT_EQ(run.keys.count("modified"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMinimalSize, ::testing::ValuesIn(kMinimalCases),
                         TestSupport::CaseName());

// Only a volume that reaches its image's end ends the image: one placed in
// the middle leaves the image's size and what follows the placement as
// they were, and the volume itself is whole.
TEST(NtfsMinimalPlacement, VolumeInsideALargerImageKeepsWhatFollowsIt) {
  TestSupport::TempDir dir{"ov_ntfs_minimal"};
  const std::string source = dir / "source.img", image = dir / "disk.img";
  ASSERT_TRUE(MakeVolume(source, 16 * kMinimalMiB, 4096));
  ASSERT_TRUE(Populate(source, {"file", "/f", "300000"}));
  const auto before = Digests(source, {"/f"});
  ASSERT_EQ(Tool({"sh", "-c",
                  "truncate -s 32M '" + image + "' && head -c 4M /dev/urandom | dd of='" + image +
                      "' bs=1M seek=28 conv=notrunc status=none"})
                .status,
            0);
  const std::string tail = "tail -c 4194304 '" + image + "'";
  const std::string tailBefore = TestSupport::Md5OfOutput({"sh", "-c", tail}).out;

  FsProcRun run = FsProc({"copy", source, image, "--dst-offset", std::to_string(kMinimalMiB),
                          "--size", std::to_string(24 * kMinimalMiB), "--minimize"});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  EXPECT_EQ(run.keys["size"], std::to_string(24 * kMinimalMiB));
  EXPECT_LT(std::stoull(run.keys["fs_size"]), 24 * kMinimalMiB);
  EXPECT_EQ(std::filesystem::file_size(image), 32 * kMinimalMiB);
  EXPECT_EQ(TestSupport::Md5OfOutput({"sh", "-c", tail}).out, tailBefore);

  run.keys["size"] = run.keys["fs_size"];
  const std::string volume = dir / "volume.img";
  ExtractPlaced(run, image, volume);
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", volume});
  EXPECT_EQ(fix.status, 0) << fix.out;
  EXPECT_EQ(Digests(volume, {"/f"}), before);
}

}  // namespace
