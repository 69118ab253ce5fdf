// Copying NTFS volumes into clusters 2 to 32 times larger with ov_fsproc
// copy --cluster: sources of every small cluster size hold compressed files
// (text, nearly incompressible data, patterned data, files with wholly
// sparse units), plain and appended (fragmented) files, a file whose many
// names need an attribute list, and a directory big enough for an index
// with sub-nodes. Every result passes ntfsfix -n,
// ntfsresize -i -f and our own whole check, has the new cluster size,
// keeps every file's content as ntfscat reads it, and no longer calls the
// formerly compressed files compressed. Copies over the source on its own
// image (same start, start moved either way, volume grown or shrunk at the
// same time) and one behind it are made the same.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kEnlargeMiB = 1 << 20;

// ntfsls -R paths of regular files (names with a dot-less last part from
// the fixture; directories are those listed with a trailing ':').
std::vector<std::string> Files() {
  std::vector<std::string> files = {"/c/text",  "/c/dense", "/c/pattern", "/c/holes",
                                    "/c/small", "/d/big",   "/d/next",    "/plain"};
  for (int i = 0; i < 700; i += 37) {
    char name[32];
    std::snprintf(name, sizeof name, "/m/f%06d", i);
    files.push_back(name);
  }
  return files;
}

std::string Md5(const std::string& image, const std::string& path) {
  return TestSupport::Md5OfOutput({"ntfscat", "-f", image, path}).out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

bool BuildSource(const TestSupport::TempDir& dir, const std::string& image, uint32_t cluster) {
  std::mt19937 random(cluster);
  std::string text, dense, holes;
  for (int i = 0; text.size() < 600000; ++i)
    text += std::to_string(random() % 3000) + (i % 11 ? " " : ".\n");
  // Chunks that compress to about 90%: units that keep only a short sparse
  // tail.
  while (dense.size() < 300000) {
    for (int k = 0; k < 3300; ++k) dense.push_back(static_cast<char>(random()));
    dense.append(796, '\0');
  }
  // Zeros in the middle: whole units that compression leaves sparse.
  holes = text.substr(0, 100000) + std::string(300000, '\0') + text.substr(0, 50000);
  WriteFile(dir / "text", text);
  WriteFile(dir / "dense", dense);
  WriteFile(dir / "holes", holes);
  if (!MakeVolume(image, 48 * kEnlargeMiB, cluster) ||
      !Populate(image,
                {"cmkdir",     "/c",         "mkdir",   "/d",       "mkdir",  "/m",     "file",
                 "/c/pattern", "250000",     "file",    "/c/small", "3000",   "file",   "/d/big",
                 "1500000",    "file",       "/d/next", "40000",    "append", "/d/big", "30000",
                 "append",     "/c/pattern", "70000",   "many",     "/m",     "700",    "file",
                 "/plain",     "123457",     "links",   "/d/next",  "40"}))
    return false;
  for (const char* name : {"text", "dense", "holes"})
    if (Tool({"ntfscp", "-f", image, dir / name, std::string("/c/") + name}).status != 0)
      return false;
  return true;
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeSource(const TestSupport::TempDir& dir, const std::string& image, uint32_t cluster) {
  return TestSupport::CopySharedImage(
      "ntfs-enlarge-source-" + std::to_string(cluster), image,
      [&](const std::string& path) { return BuildSource(dir, path, cluster); });
}

class NtfsEnlarge : public ::testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

TEST_P(NtfsEnlarge, CopyIntoLargerClustersKeepsEveryFile) {
  const auto [cluster, ratio] = GetParam();
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string source = dir / "source.img", target = dir / "target.img";
  ASSERT_TRUE(MakeSource(dir, source, cluster));
  ASSERT_EQ(Tool({"ntfsfix", "-n", source}).status, 0);
  std::map<std::string, std::string> before;
  for (const std::string& f : Files()) before[f] = Md5(source, f);

  const uint32_t larger = cluster * ratio;
  const FsProcRun run = FsProc({"copy", source, target, "--cluster", std::to_string(larger)});
  ASSERT_EQ(run.status, 0) << (run.keys.count("message") ? run.keys.at("message") : "");

  EXPECT_EQ(Tool({"ntfsfix", "-n", target}).status, 0);
  EXPECT_EQ(Tool({"ntfsresize", "-i", "-f", target}).status, 0);
  EXPECT_EQ(FsProc({"check", target}).status, 0);
  const std::string info = Tool({"ntfsinfo", "-m", "-f", target}).out;
  EXPECT_NE(info.find("Cluster Size: " + std::to_string(larger)), std::string::npos) << info;
  for (const auto& [f, md5] : before) EXPECT_EQ(Md5(target, f), md5) << f;
  // Compressed files are stored plain: neither the directory, its files nor
  // its index entries say compressed any more.
  EXPECT_EQ(Tool({"ntfsinfo", "-v", "-f", "-F", "/c", target}).out.find("COMPRESSED"),
            std::string::npos);
  // The listing is whole: the index blocks were rewritten for the new unit.
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", target}).out, Tool({"ntfsls", "-f", "-R", source}).out);
}

INSTANTIATE_TEST_SUITE_P(Ratios, NtfsEnlarge,
                         ::testing::Values(std::tuple{512u, 2u}, std::tuple{512u, 8u},
                                           std::tuple{1024u, 4u}, std::tuple{2048u, 2u},
                                           std::tuple{4096u, 2u}, std::tuple{4096u, 4u},
                                           std::tuple{2048u, 32u}),
                         TestSupport::JoinedNumbers());

// A 48 MiB volume nine tenths full: 300 small files, every other one
// deleted again, a large file written into the holes that left, and a file
// taking the rest.
bool BuildNearlyFull(const std::string& image, uint32_t cluster) {
  std::vector<std::string> ops;
  for (int i = 0; i < 300; ++i) ops.insert(ops.end(), {"file", "/s" + std::to_string(i), "7000"});
  ops.insert(ops.end(), {"file", "/big", "20000000", "fill", "/fill"});
  std::vector<std::string> deletes = {"delete", "/big"};
  for (int i = 1; i < 300; i += 2)
    deletes.insert(deletes.end(), {"delete", "/s" + std::to_string(i)});
  return MakeVolume(image, 48 * kEnlargeMiB, cluster) && Populate(image, ops) &&
         Populate(image, deletes) && Populate(image, {"file", "/late", "16000000"});
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeNearlyFull(const std::string& image, uint32_t cluster) {
  return TestSupport::CopySharedImage(
      "ntfs-enlarge-nearly-full-" + std::to_string(cluster), image,
      [&](const std::string& path) { return BuildNearlyFull(path, cluster); });
}

std::vector<std::string> NearlyFullFiles() {
  std::vector<std::string> files = {"/late", "/fill"};
  for (int i = 0; i < 300; i += 2) files.push_back("/s" + std::to_string(i));
  return files;
}

// Enlargements over the source on its own image: the clusters already on
// the destination's grid stay where they are, the rest is placed so that
// nothing is overwritten before it is read (on the nearly full volume moved
// right, only by reading hundreds of clusters ahead). The volume's start
// may move forward onto the source's cluster grid; ov_fsproc reports where
// it went.
struct InPlaceCase {
  const char* name;
  uint32_t cluster;
  uint32_t ratio;
  uint64_t lead;        // bytes before the volume in the image
  uint64_t imageBytes;  // the image is extended to this (0: kept)
  std::vector<std::string> options;
  bool nearlyFull = false;
};

const InPlaceCase kInPlace[] = {
    {"same start times two", 2048, 2, 0, 0, {}},
    {"same start times four", 1024, 4, 0, 0, {}},
    {"same start times two from 512", 512, 2, 0, 0, {}},
    {"start moved right by 1 MiB", 4096, 2, 0, 50 * kEnlargeMiB, {"--dst-offset", "1048576"}},
    {"start moved left",
     1024,
     4,
     4 * kEnlargeMiB,
     0,
     {"--offset", "4194304", "--dst-offset", "1536"}},
    // A volume starting at the image's start keeps its start: the grids
    // disagree, nothing stays in place and every cluster moves left.
    {"start moved left by three sectors",
     1024,
     4,
     1536,
     0,
     {"--offset", "1536", "--dst-offset", "0"}},
    {"volume shrunk", 2048, 4, 0, 0, {"--size", "41943040"}},
    {"volume grown", 4096, 2, 0, 64 * kEnlargeMiB, {"--size", "67108864"}},
    {"nearly full moved right by 1 MiB",
     2048,
     2,
     0,
     49 * kEnlargeMiB,
     {"--dst-offset", "1048576"},
     true},
    {"nearly full times four and shrunk", 1024, 4, 0, 0, {"--size", "46137344"}, true},
};

class NtfsEnlargeInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(NtfsEnlargeInPlace, PeersAcceptTheResultWithEveryFileKept) {
  const InPlaceCase& c = GetParam();
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string volume = dir / "volume.img";
  ASSERT_TRUE(c.nearlyFull ? MakeNearlyFull(volume, c.cluster)
                           : MakeSource(dir, volume, c.cluster));
  std::map<std::string, std::string> before;
  for (const std::string& f : c.nearlyFull ? NearlyFullFiles() : Files())
    before[f] = Md5(volume, f);
  const std::string listing = Tool({"ntfsls", "-f", "-R", volume}).out;
  std::string image = volume;
  if (c.lead != 0) {
    image = dir / "image.img";
    Tool({"sh", "-c",
          "truncate -s " + std::to_string(c.lead) + " '" + image + "' && cat '" + volume +
              "' >> '" + image + "'"});
  }
  if (c.imageBytes != 0) Tool({"truncate", "-s", std::to_string(c.imageBytes), image});

  std::vector<std::string> args = {"copy", image, image, "--cluster",
                                   std::to_string(c.cluster * c.ratio)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const std::string result = dir / "result.img";
  ExtractPlaced(run, image, result);
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", result});
  EXPECT_EQ(fix.status, 0) << fix.out;
  const TestSupport::ProgramRun info = Tool({"ntfsresize", "-i", "-f", result});
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(FsProc({"check", result, "--full"}).keys["verdict"], "clean");
  EXPECT_NE(Tool({"ntfsinfo", "-m", "-f", result})
                .out.find("Cluster Size: " + std::to_string(c.cluster * c.ratio)),
            std::string::npos);
  for (const auto& [f, md5] : before) EXPECT_EQ(Md5(result, f), md5) << f;
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", result}).out, listing);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsEnlargeInPlace, ::testing::ValuesIn(kInPlace),
                         TestSupport::CaseName());

// Sparse files whose data resumes inside a destination cluster, written
// over the clusters of a deleted file: where such a cluster stays in place,
// its part in the hole still holds the deleted file's bytes until the copy
// zeroes it, and the file must read as before.
TEST(NtfsEnlarge, InPlaceHeldClustersReadAsZerosInTheirHoles) {
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string image = dir / "v.img";
  ASSERT_TRUE(MakeVolume(image, 32 * kEnlargeMiB, 1024));
  ASSERT_TRUE(Populate(image, {"file", "/junk", "20000000"}));
  std::vector<std::string> ops = {"delete", "/junk"};
  std::vector<std::string> files;
  for (int k : {1, 2, 3, 5, 6, 7, 9, 10}) {
    files.push_back("/sp" + std::to_string(k));
    ops.insert(ops.end(), {"sparse", files.back(), std::to_string((900 + k) * 1024 + 65536 + 300)});
  }
  ASSERT_TRUE(Populate(image, ops));
  std::map<std::string, std::string> before;
  for (const std::string& f : files) before[f] = Md5(image, f);
  const FsProcRun run = FsProc({"copy", image, image, "--cluster", "4096"});
  ASSERT_EQ(run.status, 0) << (run.keys.count("message") ? run.keys.at("message") : "");
  EXPECT_EQ(Tool({"ntfsfix", "-n", image}).status, 0);
  EXPECT_EQ(FsProc({"check", image, "--full"}).keys["verdict"], "clean");
  for (const auto& [f, md5] : before) EXPECT_EQ(Md5(image, f), md5) << f;
}

// A destination too small for the enlarged data, on the source's own image:
// refused before anything is written, the image byte for byte as it was.
TEST(NtfsEnlarge, InPlaceIntoTooLittleRoomIsRefusedUntouched) {
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string small = dir / "small.img", full = dir / "full.img";
  ASSERT_TRUE(MakeSource(dir, small, 1024));
  // Nine tenths full of 512-byte clusters: 64 KiB clusters round every
  // small file up to far more than the volume holds.
  ASSERT_TRUE(MakeNearlyFull(full, 512));
  for (const auto& [image, options] : {std::pair<std::string, std::vector<std::string>>{
                                           small, {"--cluster", "4096", "--size", "4194304"}},
                                       {full, {"--cluster", "65536"}}}) {
    SCOPED_TRACE(image);
    const std::string md5 = Tool({"md5sum", image}).out;
    std::vector<std::string> args = {"copy", image, image};
    args.insert(args.end(), options.begin(), options.end());
    FsProcRun run = FsProc(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.keys["message"].rfind("Resizing is unavailable.", 0), 0u);
    EXPECT_EQ(run.keys.count("modified"), 0u);
    EXPECT_EQ(Tool({"md5sum", image}).out, md5);
  }
}

// A write that fails once the enlargement over its source has begun leaves
// a destination reported as inconsistent; a read that fails while planning
// comes before any write and is reported as it is.
TEST(NtfsEnlarge, InPlaceFailureAfterTheFirstWriteSaysInconsistent) {
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string image = dir / "v.img";
  ASSERT_TRUE(MakeSource(dir, image, 2048));
  FsProcRun run = FsProc({"copy", image, image, "--cluster", "4096", "--fail-write-at", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.keys["message"],
            "The resize stopped after writing had begun: the destination volume is "
            "inconsistent.");
  EXPECT_EQ(run.keys["modified"], "1");
  ASSERT_TRUE(MakeSource(dir, image, 2048));
  const std::string md5 = Tool({"md5sum", image}).out;
  run = FsProc({"copy", image, image, "--cluster", "4096", "--fail-read-at", "100"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.keys.count("modified"), 0u);
  EXPECT_EQ(run.keys["message"].find("inconsistent"), std::string::npos) << run.keys["message"];
  EXPECT_EQ(Tool({"md5sum", image}).out, md5);
}

}  // namespace

namespace {

// A destination behind the source on the same image does not overlap it:
// the enlargement is allowed there.
TEST(NtfsEnlarge, BehindTheSourceOnItsOwnImage) {
  TestSupport::TempDir dir("ov_ntfs_enlarge");
  const std::string image = dir / "v.img", moved = dir / "moved.img";
  ASSERT_TRUE(MakeVolume(image, 16 * kEnlargeMiB, 1024));
  ASSERT_TRUE(Populate(image, {"cmkdir", "/c", "file", "/c/a", "300000", "file", "/b", "70000"}));
  const std::string a = Md5(image, "/c/a"), b = Md5(image, "/b");
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(40 * kEnlargeMiB), image}).status, 0);
  const FsProcRun run =
      FsProc({"copy", image, image, "--dst-offset", std::to_string(20 * kEnlargeMiB), "--size",
              std::to_string(16 * kEnlargeMiB), "--cluster", "4096"});
  ASSERT_EQ(run.status, 0) << (run.keys.count("message") ? run.keys.at("message") : "");
  Tool({"sh", "-c", "dd if='" + image + "' of='" + moved + "' bs=1M skip=20 count=16 status=none"});
  EXPECT_EQ(Tool({"ntfsfix", "-n", moved}).status, 0);
  EXPECT_EQ(Md5(moved, "/c/a"), a);
  EXPECT_EQ(Md5(moved, "/b"), b);
}

// A file truncated to nothing whose data stays non-resident, as other
// systems leave it: no runs, VCNs 0 to -1, nothing allocated. ntfs-3g makes
// such data resident, so the fixture's record is edited after the file is
// written. The copy keeps the empty file and the peers accept it.
TEST(NtfsEnlarge, EmptyNonResidentDataIsCopied) {
  TestSupport::TempDir dir("ov_ntfs_enlarge_empty");
  const std::string source = dir / "source.img", target = dir / "target.img";
  ASSERT_TRUE(MakeVolume(source, 8 * kEnlargeMiB, 512));
  ASSERT_TRUE(Populate(source, {"file", "/f", "8192", "file", "/g", "3000"}));
  const uint64_t record = RecordOf(source, "f");
  ASSERT_NE(record, ~uint64_t{0});
  {
    std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
    auto le = [](const uint8_t* p, int n) {
      uint64_t v = 0;
      for (int i = n; i-- > 0;) v = v << 8 | p[i];
      return v;
    };
    auto put = [](uint8_t* p, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    uint8_t boot[512], r[1024];
    f.read(reinterpret_cast<char*>(boot), sizeof boot);
    const uint64_t at = le(boot + 0x30, 8) * 512 + record * 1024;
    f.seekg(static_cast<std::streamoff>(at));
    f.read(reinterpret_cast<char*>(r), sizeof r);
    uint64_t a = le(r + 0x14, 2);
    while (a < 1000 && le(r + a, 4) != 0x80) a += le(r + a + 4, 4);
    const uint64_t length = le(r + a + 4, 4), pairs = le(r + a + 0x20, 2);
    // The edit stays clear of the update sequence's place at byte 510.
    ASSERT_TRUE(a < 1000 && r[a + 8] == 1 && a + length < 510);
    put(r + a + 0x18, ~uint64_t{0}, 8);                      // last VCN -1
    for (uint64_t i = 0x28; i < 0x40; ++i) r[a + i] = 0;     // allocated, data, initialised
    for (uint64_t i = pairs; i < length; ++i) r[a + i] = 0;  // no runs
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(r), sizeof r);
  }
  ASSERT_EQ(Tool({"ntfsfix", "-n", source}).status, 0);
  const std::string g = Md5(source, "/g");

  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(8 * kEnlargeMiB), target}).status, 0);
  const FsProcRun run = FsProc({"copy", source, target, "--cluster", "2048"});
  ASSERT_EQ(run.status, 0) << (run.keys.count("message") ? run.keys.at("message") : "");
  EXPECT_EQ(Tool({"ntfsfix", "-n", target}).status, 0);
  EXPECT_EQ(FsProc({"check", target, "--full"}).keys["verdict"], "clean");
  const TestSupport::ProgramRun empty = Tool({"ntfscat", "-f", target, "/f"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(Md5(target, "/g"), g);
}

}  // namespace
