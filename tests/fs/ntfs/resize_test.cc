// Resizing and moving NTFS volumes with ov_fsproc copy: shrinking and
// growing into a new image and in place, and moves on the same image in
// both directions (also by a part of a cluster), with the same or smaller
// clusters, and a compressed file cut inside a unit between extents into
// larger clusters too. Every result passes ntfsfix -n and ntfsresize -i -f, our own
// whole check, has the cluster size asked for, keeps every file's content
// as ntfscat reads it and lists the same tree with ntfsls -R (the index
// blocks of a large directory renumbered for smaller clusters). Refusals
// leave the source untouched; a failure after writing has begun says the
// destination is inconsistent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kResizeMiB = 1 << 20;

std::vector<std::string> FixtureFiles() {
  std::vector<std::string> files = {"/d/a",    "/big",    "/c", "/e/late",
                                    "/z/comp", "/z/text", "/h", "/s"};
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/d/f%06d", i);
    files.push_back(name);
  }
  return files;
}

// A 64 MiB volume with data spread over it: small files, a 3 MB file made
// of two runs, compressed files (patterned and text that compresses
// unevenly), a sparse file, a file with enough names to need extension
// records, a directory of 400 files whose index has several blocks, and a
// file written after 36 MB of scratch data was freed again, so that it lies
// past the middle of the volume.
bool BuildFixture(const TestSupport::TempDir& dir, const std::string& image,
                  uint32_t cluster = 4096) {
  std::string text;
  for (int i = 0; text.size() < 400000; ++i)
    text += std::to_string(i * 7919 % 3001) + (i % 11 ? " " : ".\n");
  const std::string host = dir / "text";
  std::ofstream(host, std::ios::binary).write(text.data(), std::streamsize(text.size()));
  return MakeVolume(image, 64 * kResizeMiB, cluster) &&
         Populate(image, {"mkdir", "/d", "mkdir", "/e", "file", "/d/a", "300000", "file", "/big",
                          "3000000", "many", "/d", "40", "file", "/c", "12345"}) &&
         Populate(image,
                  {"cmkdir",  "/z",    "file", "/z/comp", "3000000", "file",  "/h",     "500000",
                   "links",   "/h",    "60",   "append",  "/big",    "50000", "sparse", "/s",
                   "5000000", "mkdir", "/m",   "many",    "/m",      "400"}) &&
         Tool({"ntfscp", "-f", image, host, "/z/text"}).status == 0 &&
         Populate(image, {"file", "/e/pad", "36000000", "file", "/e/late", "2000000"}) &&
         Populate(image, {"delete", "/e/pad"});
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeFixture(const TestSupport::TempDir& dir, const std::string& image,
                 uint32_t cluster = 4096) {
  return TestSupport::CopySharedImage(
      "ntfs-resize-fixture-" + std::to_string(cluster), image,
      [&](const std::string& path) { return BuildFixture(dir, path, cluster); });
}

// Copies `bytes` bytes at `offset` of `image` into `out`.
void Extract(const std::string& image, uint64_t offset, uint64_t bytes, const std::string& out) {
  Tool({"sh", "-c",
        "dd if='" + image + "' of='" + out + "' bs=512 skip=" + std::to_string(offset / 512) +
            " count=" + std::to_string(bytes / 512) + " status=none"});
}

struct ResizeCase {
  const char* name;
  uint64_t lead;        // bytes before the volume in the source image
  uint64_t imageBytes;  // the source image is extended to this (0: kept)
  bool sameImage;       // the destination is the source image
  std::vector<std::string> options;
  uint64_t resultAt;     // the volume's offset in the destination
  uint64_t resultBytes;  // the volume's size
  uint32_t sourceCluster = 4096;
  uint32_t resultCluster = 4096;
};

const ResizeCase kResizeCases[] = {
    {"shrink into a new image", 0, 0, false, {"--size", "41943040"}, 0, 40 * kResizeMiB},
    {"grow into a new image", 0, 0, false, {"--size", "104857600"}, 0, 100 * kResizeMiB},
    {"shrink in place", 0, 0, true, {"--size", "41943040"}, 0, 40 * kResizeMiB},
    {"grow in place", 0, 100 * kResizeMiB, true, {"--size", "104857600"}, 0, 100 * kResizeMiB},
    {"move right by 1 MiB",
     0,
     70 * kResizeMiB,
     true,
     {"--dst-offset", "1048576"},
     kResizeMiB,
     69 * kResizeMiB},
    // The volume keeps the source's cluster grid: it starts at the next
    // cluster boundary of the source.
    {"move right by three sectors",
     0,
     70 * kResizeMiB,
     true,
     {"--dst-offset", "1536"},
     4096,
     70 * kResizeMiB - 4096},
    {"move left and shrink",
     8 * kResizeMiB,
     0,
     true,
     {"--offset", "8388608", "--dst-offset", "4096", "--size", "50331648"},
     4096,
     48 * kResizeMiB},
    // Smaller clusters: every source cluster becomes several, compressed
    // files are stored plain and sparse.
    {"into 1 KiB clusters in a new image",
     0,
     0,
     false,
     {"--cluster", "1024"},
     0,
     64 * kResizeMiB,
     4096,
     1024},
    {"into 512-byte clusters, shrunk into a new image",
     0,
     0,
     false,
     {"--size", "41943040", "--cluster", "512"},
     0,
     40 * kResizeMiB,
     4096,
     512},
    {"from 2 KiB into 1 KiB clusters in a new image",
     0,
     0,
     false,
     {"--cluster", "1024"},
     0,
     64 * kResizeMiB,
     2048,
     1024},
    {"into 2 KiB clusters, shrunk in place",
     0,
     0,
     true,
     {"--size", "41943040", "--cluster", "2048"},
     0,
     40 * kResizeMiB,
     4096,
     2048},
    {"into 1 KiB clusters, grown in place",
     0,
     100 * kResizeMiB,
     true,
     {"--size", "104857600", "--cluster", "1024"},
     0,
     100 * kResizeMiB,
     4096,
     1024},
    {"into 512-byte clusters, moved right by 1 MiB",
     0,
     70 * kResizeMiB,
     true,
     {"--dst-offset", "1048576", "--cluster", "512"},
     kResizeMiB,
     69 * kResizeMiB,
     2048,
     512},
    {"into 1 KiB clusters, moved left and shrunk",
     8 * kResizeMiB,
     0,
     true,
     {"--offset", "8388608", "--dst-offset", "4096", "--size", "50331648", "--cluster", "1024"},
     4096,
     48 * kResizeMiB,
     4096,
     1024},
};

class NtfsResizeCase : public ::testing::TestWithParam<ResizeCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_resize"};
};

TEST_P(NtfsResizeCase, PeersAcceptTheResultWithContentsKept) {
  const ResizeCase& c = GetParam();
  const std::string vol = dir_ / "vol.img";
  ASSERT_TRUE(MakeFixture(dir_, vol, c.sourceCluster));
  const std::vector<std::string> files = FixtureFiles();
  const auto before = Digests(vol, files);
  const std::string listing = Tool({"ntfsls", "-f", "-R", vol}).out;
  std::string src = vol;
  if (c.lead != 0) {
    src = dir_ / "src.img";
    Tool({"sh", "-c",
          "truncate -s " + std::to_string(c.lead) + " '" + src + "' && cat '" + vol + "' >> '" +
              src + "'"});
  }
  if (c.imageBytes != 0) Tool({"truncate", "-s", std::to_string(c.imageBytes), src});
  const std::string dst = c.sameImage ? src : dir_ / "dst.img";
  std::vector<std::string> args = {"copy", src, dst};
  args.insert(args.end(), c.options.begin(), c.options.end());
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const std::string result = dir_ / "result.img";
  Extract(dst, c.resultAt, c.resultBytes, result);
  ExpectPeersAccept(result);
  EXPECT_EQ(Digests(result, files), before);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", result}).out, listing);
  const std::string geometry = Tool({"ntfsinfo", "-m", "-f", result}).out;
  EXPECT_NE(geometry.find("Cluster Size: " + std::to_string(c.resultCluster) + "\n"),
            std::string::npos)
      << geometry;
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsResizeCase, ::testing::ValuesIn(kResizeCases),
                         TestSupport::CaseName());

// The md5 of every file of `image` as ntfs-3g reads it, mounted read-only
// at `mnt` for the reading only; empty when it does not mount.
std::string MountedDigests(const std::string& image, const std::string& mnt) {
  return Tool({"sh", "-c",
               "ntfs-3g -o ro '" + image + "' '" + mnt + "' || exit 1; (cd '" + mnt +
                   "' && find . -type f -exec md5sum {} + | sort -k 2); umount '" + mnt + "'"})
      .out;
}

// A 250 MiB volume ntfs-3g filled to its last cluster: mkntfs gave it a log
// file under 2 MiB, and a copy makes its log file anew. At the source's own
// size the source's log file size is all the room there is, and the copy
// takes it; ntfsfix -n passes the result and ntfs-3g reads every file back
// unchanged. In other clusters the volume does not fit that size (its runs
// round up, or the cluster bitmap grows), and the refusal says by how many
// clusters.
TEST(NtfsResize, FullVolumeCopiesAtItsOwnSize) {
  if (getuid() != 0) GTEST_SKIP() << "filling the volume through ntfs-3g needs root";
  TestSupport::TempDir dir{"ov_ntfs_full"};
  const std::string src = dir / "full.img", mnt = dir / "mnt";
  ASSERT_TRUE(MakeVolume(src, 250 * kResizeMiB, 4096));
  ASSERT_EQ(Tool({"mkdir", mnt}).status, 0);
  if (Tool({"sh", "-c", "ntfs-3g '" + src + "' '" + mnt + "' && umount '" + mnt + "'"}).status != 0)
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  Tool({"sh", "-c",
        "ntfs-3g '" + src + "' '" + mnt + "' || exit 1; mkdir '" + mnt +
            "/d'; for i in 1 2 3; do " + "head -c $((i * 5000)) /dev/urandom > '" + mnt +
            "/d/f'$i; done; dd if=/dev/urandom of='" + mnt + "/fill' bs=64k 2>/dev/null; umount '" +
            mnt + "'"});
  const uint64_t clusters = std::stoull(FsProc({"detect", src}).keys["blocks"]);
  ASSERT_EQ(std::stoull(FsProc({"bitmap", src, "--mode", "1"}).keys["used_blocks"]), clusters)
      << "the volume is not full";
  const std::string before = MountedDigests(src, mnt);
  ASSERT_NE(before.find("./fill"), std::string::npos) << before;

  const std::string dst = dir / "copy.img";
  FsProcRun run = FsProc({"copy", src, dst});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", dst});
  EXPECT_EQ(fix.status, 0) << fix.out;
  EXPECT_EQ(MountedDigests(dst, mnt), before);

  for (const char* cluster : {"8192", "1024"}) {
    SCOPED_TRACE(cluster);
    Tool({"rm", "-f", dst});
    run = FsProc({"copy", src, dst, "--cluster", cluster});
    EXPECT_EQ(run.keys["result"], "0x70008");
    const std::string& message = run.keys["message"];
    EXPECT_EQ(message.rfind("Resizing is unavailable. The copy needs ", 0), 0u) << message;
    EXPECT_NE(message.find(" too few."), std::string::npos) << message;
  }
  EXPECT_EQ(MountedDigests(src, mnt), before);
}

// A shrink in place that moves the end of a large file into hundreds of
// one-cluster gaps: its runlist no longer fits its record, so the file is
// split over extension records tied together by a new attribute list, and
// the result still passes both peers with every file's content kept. In
// smaller clusters every run's length and place take more bytes still.
// The result, whose list names extents past VCN 0, is then copied into
// smaller clusters again.
class NtfsFragmentingShrink : public ::testing::TestWithParam<const char*> {};

TEST_P(NtfsFragmentingShrink, SplitsTheFileOverExtensionRecords) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeVolume(img, 64 * kResizeMiB, 4096));
  // 1600 one-cluster files, then a 19 MB file that ends at the volume's
  // end, then a file taking every cluster left; every other small file is
  // deleted again, leaving one-cluster gaps.
  std::vector<std::string> ops;
  for (int i = 0; i < 1600; ++i) ops.insert(ops.end(), {"file", "/s" + std::to_string(i), "4096"});
  ops.insert(ops.end(), {"file", "/pad", std::to_string(4800 * 4096), "file", "/gap",
                         std::to_string(600 * 4096), "file", "/late", std::to_string(900 * 4096),
                         "fill", "/fill"});
  ASSERT_TRUE(Populate(img, ops));
  ops = {"delete", "/gap"};
  for (int i = 1; i < 1600; i += 2) ops.insert(ops.end(), {"delete", "/s" + std::to_string(i)});
  ASSERT_TRUE(Populate(img, ops));
  // The large files and every tenth small one that stayed (reading all
  // 800 takes minutes).
  std::vector<std::string> files = {"/pad", "/late", "/fill"};
  for (int i = 0; i < 1600; i += 20) files.push_back("/s" + std::to_string(i));
  const auto before = Digests(img, files);
  const uint64_t pad = RecordOf(img, "pad");
  ASSERT_NE(pad, ~uint64_t{0});
  const auto lists = [&] {
    const std::string info = Tool({"ntfsinfo", "-f", "-v", "-i", std::to_string(pad), img}).out;
    return info.find("Dumping attribute $ATTRIBUTE_LIST") != std::string::npos;
  };
  ASSERT_FALSE(lists());

  const uint64_t bytes = (16384 - 1000) * 4096ull;
  FsProcRun run =
      FsProc({"copy", img, img, "--size", std::to_string(bytes), "--cluster", GetParam()});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(bytes), img}).status, 0);
  EXPECT_TRUE(lists());
  ExpectPeersAccept(img);
  EXPECT_EQ(Digests(img, files), before);

  // The split file's list now names extents past VCN 0; copied into
  // 512-byte clusters those first VCNs follow the runs, and the file is
  // split anew where its extents outgrow their records.
  const std::string small = dir / "small.img";
  run = FsProc({"copy", img, small, "--cluster", "512"});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const TestSupport::ProgramRun again = Tool({"ntfsfix", "-n", small});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Digests(small, files), before);
  EXPECT_EQ(FsProc({"check", small, "--full"}).keys["verdict"], "clean");
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsFragmentingShrink, ::testing::Values("4096", "1024"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("into_") + info.param;
                         });

// Too small for the used clusters, in the same or in smaller clusters, or
// a cluster size that is no power of two: refused before anything is
// written. (Minimal copies into smaller clusters, whose size holds the
// compressed units stored plain, succeed: minimal_size_test.cc.)
TEST(NtfsResize, RefusalsComeBeforeAnyWrite) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeFixture(dir, img));
  const std::string sum = Tool({"md5sum", img}).out;
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--size", "5242880"},
                                                  {"--size", "5242880", "--cluster", "1024"},
                                                  {"--cluster", "3072"}}) {
    std::vector<std::string> args = {"copy", img, img};
    args.insert(args.end(), options.begin(), options.end());
    FsProcRun run = FsProc(args);
    EXPECT_EQ(run.status, 1) << options[0];
    EXPECT_EQ(run.keys["message"].rfind("Resizing is unavailable.", 0), 0u) << options[0];
    EXPECT_EQ(run.keys.count("modified"), 0u) << options[0];
    EXPECT_EQ(Tool({"md5sum", img}).out, sum) << options[0];
  }
}

// A volume with a compressed file (12 MB by default) whose runs fill
// several extents tied by an attribute list, next to a long name that makes
// libntfs-3g end an extent inside a compression unit (the later extent
// starts with the unit's sparse tail, whose data lies in the earlier one).
constexpr char kCutUnitFile[] = "/c/a-compressed-file-with-a-long-name";

void MakeCutUnitVolume(const std::string& img, uint32_t cluster = 4096,
                       uint64_t bytes = 64 * kResizeMiB, const char* fileBytes = "12000000") {
  ASSERT_TRUE(MakeVolume(img, bytes, cluster));
  ASSERT_TRUE(Populate(img, {"cmkdir", "/c", "file", kCutUnitFile, fileBytes}));
  bool cut = false;
  const std::string info = Tool({"ntfsinfo", "-v", "-f", "-F", kCutUnitFile, img}).out;
  for (const std::string& line : TestSupport::Lines(info)) {
    const size_t at = line.find("Lowest VCN");
    if (at != std::string::npos) cut = cut || std::stoull(line.substr(at + 10)) % 16 != 0;
  }
  ASSERT_TRUE(cut) << info;
}

// Copied into smaller clusters the file's units are stored plain one after
// another (whole units cut between extents included), and the file reads
// back unchanged.
TEST(NtfsResize, LargeCompressedFileIntoSmallerClusters) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  ASSERT_NO_FATAL_FAILURE(MakeCutUnitVolume(img));
  const std::map<std::string, std::string> before = Digests(img, {kCutUnitFile});
  for (const char* cluster : {"1024", "512"}) {
    SCOPED_TRACE(cluster);
    const std::string copy = dir / (std::string("copy") + cluster + ".img");
    const FsProcRun run = FsProc({"copy", img, copy, "--cluster", cluster});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(Tool({"ntfsfix", "-n", copy}).status, 0);
    EXPECT_EQ(Tool({"ntfsresize", "-i", "-f", copy}).status, 0);
    EXPECT_EQ(Digests(copy, {kCutUnitFile}), before);
    EXPECT_EQ(FsProc({"check", copy, "--full"}).keys["verdict"], "clean");
  }
}

// Named streams, a Unicode name and a symbolic link (as ntfs-3g writes
// them) survive a shrink in place and copies into other cluster sizes: the
// listing, the main data, both streams and the link read back unchanged.
TEST(NtfsResize, StreamsUnicodeNamesAndLinksAreKept) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  const std::string unicode = "/d/\u00dcn\u00efc\u00f8d\u00e9\u540d\u524d.txt";
  ASSERT_TRUE(MakeVolume(img, 48 << 20, 4096));
  ASSERT_TRUE(Populate(img, {"mkdir",   "/d",      "file",        "/d/data.bin",
                             "300000",  "stream",  "/d/data.bin", "Zone.Identifier",
                             "200",     "stream",  "/d/data.bin", "big",
                             "500000",  "file",    unicode,       "5000",
                             "symlink", "/d/link", "data.bin",    "many",
                             "/d",      "100"}));
  const auto contents = [&](const std::string& image) {
    std::vector<std::string> out;
    for (const std::string stream : {"", "Zone.Identifier", "big"}) {
      std::vector<std::string> cat = {"ntfscat", "-f", image, "/d/data.bin"};
      if (!stream.empty()) cat.insert(cat.begin() + 2, {"-n", stream});
      out.push_back(TestSupport::Md5OfOutput(cat).out);
    }
    for (const std::string& f : {unicode, std::string("/d/link")})
      out.push_back(TestSupport::Md5OfOutput({"ntfscat", "-f", image, f}).out);
    out.push_back(Tool({"ntfsls", "-f", "-R", "-l", image}).out);
    return out;
  };
  const std::vector<std::string> before = contents(img);
  ASSERT_EQ(before[2].rfind("d41d8cd98f00b204e9800998ecf8427e", 0), std::string::npos);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"into 1024-byte clusters", {"--cluster", "1024"}},
      {"into 16384-byte clusters", {"--cluster", "16384"}},
      {"shrunk in place", {"--size", "33554432"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool inPlace = c.args[0] == "--size";
    const std::string copy = inPlace ? img : dir / "copy.img";
    Tool({"rm", "-f", dir / "copy.img"});
    std::vector<std::string> args = {"copy", img, copy};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const FsProcRun run = FsProc(args);
    ASSERT_EQ(run.status, 0) << run.keys.at("message");
    if (inPlace) Tool({"truncate", "-s", "33554432", img});
    EXPECT_EQ(Tool({"ntfsfix", "-n", copy}).status, 0);
    EXPECT_EQ(FsProc({"check", copy}).keys["verdict"], "clean");
    EXPECT_EQ(contents(copy), before);
  }
}

// Copied into larger clusters, the unit cut between extents is stored plain
// too: the later extent's part of it takes the clusters that follow the
// unit's own, found from where the unit begins and not from the earlier
// extent, and the extents' VCN ranges still meet. Into a new image and in
// place, at the source's size and minimised; from 512-byte clusters also
// into clusters as large as a unit.
struct CutUnitCase {
  const char* name;
  uint32_t cluster;
  bool inPlace;
  bool minimize;
  uint32_t sourceCluster = 4096;  // the file of 12 MB on 64 MiB, else 1.5 MB on 8 MiB
};

const CutUnitCase kCutUnitCases[] = {
    {"twice larger into a new image", 8192, false, false},
    {"four times larger into a new image", 16384, false, false},
    {"twice larger in place", 8192, true, false},
    {"four times larger in place", 16384, true, false},
    {"twice larger minimised into a new image", 8192, false, true},
    {"four times larger minimised in place", 16384, true, true},
    {"eight times larger from 512-byte clusters into a new image", 4096, false, false, 512},
    {"sixteen times larger from 512-byte clusters in place", 8192, true, false, 512},
};

class NtfsCutUnitEnlarge : public ::testing::TestWithParam<CutUnitCase> {};

TEST_P(NtfsCutUnitEnlarge, FileReadsBackUnchanged) {
  const CutUnitCase& c = GetParam();
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  if (c.sourceCluster == 4096)
    ASSERT_NO_FATAL_FAILURE(MakeCutUnitVolume(img));
  else
    ASSERT_NO_FATAL_FAILURE(MakeCutUnitVolume(img, c.sourceCluster, 8 * kResizeMiB, "1500000"));
  const std::map<std::string, std::string> before = Digests(img, {kCutUnitFile});
  const std::string listing = Tool({"ntfsls", "-f", "-R", img}).out;
  const std::string dst = c.inPlace ? img : dir / "copy.img";
  const std::string cluster = std::to_string(c.cluster);
  std::vector<std::string> args = {"copy", img, dst, "--cluster", cluster};
  if (c.minimize) args.push_back("--minimize");
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  uint64_t freeClusters = 1;
  if (c.minimize) {
    freeClusters = MinimisedFreeClusters(dst, c.cluster);
    EXPECT_LE(freeClusters, 4u);
  }
  ExpectCopyKeepsFiles(dst, cluster, freeClusters, {kCutUnitFile}, before, listing);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsCutUnitEnlarge, ::testing::ValuesIn(kCutUnitCases),
                         TestSupport::CaseName());

// Into smaller clusters a compressed unit is stored decompressed; one whose
// data does not decode ends a resize on its own image before anything is
// overwritten, while a resize that keeps the cluster size copies it as it
// is.
TEST(NtfsResize, UndecodableCompressedUnitIsRefusedBeforeAnyWrite) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeFixture(dir, img));
  // The first run of the compressed text file: "VCN LCN length" in hex.
  const std::string info = Tool({"ntfsinfo", "-v", "-f", "-F", "/z/text", img}).out;
  const size_t runs = info.find("Runlist:");
  ASSERT_NE(runs, std::string::npos) << info;
  std::istringstream first(info.substr(info.find('\n', runs) + 1));
  std::string vcn, lcn;
  first >> vcn >> lcn;
  // A chunk of back-references that point before its start.
  const std::string offset = std::to_string(std::stoull(lcn, nullptr, 16) * 4096);
  ASSERT_EQ(Tool({"sh", "-c",
                  "head -c 4096 /dev/zero | tr '\\0' '\\377' | dd of='" + img +
                      "' bs=4096 seek=" + offset + " oflag=seek_bytes conv=notrunc status=none"})
                .status,
            0);
  const std::string sum = Tool({"md5sum", img}).out;
  FsProcRun run = FsProc({"copy", img, img, "--size", "41943040", "--cluster", "1024"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.keys["message"], "The file is corrupted.");
  EXPECT_EQ(run.keys.count("modified"), 0u);
  EXPECT_EQ(Tool({"md5sum", img}).out, sum);
  run = FsProc({"copy", img, img, "--size", "41943040"});
  EXPECT_EQ(run.status, 0) << run.keys["message"];
}

// A write that fails once the copy has begun leaves a destination that is
// reported as inconsistent, not as merely unfinished.
TEST(NtfsResize, FailureAfterTheFirstWriteSaysTheDestinationIsInconsistent) {
  TestSupport::TempDir dir{"ov_ntfs_resize"};
  const std::string img = dir / "v.img";
  ASSERT_TRUE(MakeFixture(dir, img));
  for (const char* cluster : {"4096", "1024"}) {
    SCOPED_TRACE(cluster);
    // Each run spoils its image: every one starts from a copy.
    const std::string own = dir / (std::string("own") + cluster + ".img");
    ASSERT_EQ(Tool({"cp", img, own}).status, 0);
    FsProcRun run = FsProc(
        {"copy", own, own, "--size", "41943040", "--cluster", cluster, "--fail-write-at", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.keys["message"],
              "The resize stopped after writing had begun: the destination volume is "
              "inconsistent.");
    EXPECT_EQ(run.keys["modified"], "1");
  }
  // A failure while planning comes before any write and is reported as it is.
  const std::string copy = dir / "copy.img";
  FsProcRun run = FsProc({"copy", img, copy, "--size", "41943040", "--fail-read-at", "100"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.keys.count("modified"), 0u);
  EXPECT_EQ(run.keys["message"].find("inconsistent"), std::string::npos) << run.keys["message"];
}

}  // namespace
