// The MFT's own data split while the cluster size changes. A resize into
// smaller clusters rewrites every run of the MFT in more, longer numbers;
// a change into larger clusters over the source's own image keeps the
// clusters already on the new grid where they are and copies the others,
// so a fragmented MFT alternates between the two. Either way its runlist
// can outgrow record 0: its data is then cut with record 15 as the first
// extension record, the first extent ending exactly where record 15 ends
// in destination clusters (a reader finds records 0 to 15 before it reads
// any other), the further extents one to a record. Every result passes
// ntfsfix -n, ntfsresize -i -f and our own whole check, with the listing
// and the files' contents unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kMftCluster = 4096;
constexpr uint64_t kMftClusters = 16384;
constexpr uint64_t kRecordBytes = 1024;
constexpr uint64_t kFirstRecords = 16;  // records 0 to 15

enum class Source {
  // The MFT grown in four-cluster pieces between one-cluster index blocks,
  // inside a gap near the volume's end: 3000 or 4500 files.
  kFragmented3000,
  kFragmented4500,
  // The MFT grown piece by piece between 40-cluster files, its runlist
  // nearly filling record 0 already.
  kNearlyFull,
};

bool MakeFragmented(const std::string& image, int files) {
  if (!MakeVolume(image, kMftClusters * kMftCluster, kMftCluster)) return false;
  std::vector<std::string> ops;
  for (int i = 0; i < 1600; ++i)
    ops.insert(ops.end(), {"file", "/s" + std::to_string(i), std::to_string(kMftCluster)});
  ops.insert(ops.end(), {"file", "/pad", std::to_string(4800 * kMftCluster), "fill", "/fill"});
  if (!Populate(image, ops)) return false;
  ops = {"delete", "/pad"};
  for (int i = 1; i < 1600; i += 2) ops.insert(ops.end(), {"delete", "/s" + std::to_string(i)});
  return Populate(image, ops) &&
         Populate(image, {"mkdir", "/m", "many", "/m", std::to_string(files)});
}

bool MakeMftNearlyFull(const std::string& image) {
  if (!MakeVolume(image, kMftClusters * kMftCluster, kMftCluster) ||
      !Populate(image, {"file", "/pad", std::to_string(12000 * kMftCluster), "fill", "/fill"}))
    return false;
  std::vector<std::string> ops = {"delete", "/pad", "mkdir", "/m"};
  for (int i = 1; i <= 260; ++i) {
    const std::string d = "/m/d" + std::to_string(i);
    ops.insert(ops.end(), {"mkdir", d, "many", d, "16", "file", "/x" + std::to_string(i),
                           std::to_string(40 * kMftCluster)});
  }
  return Populate(image, ops);
}

bool MakeMftSource(Source s, const std::string& image) {
  switch (s) {
    case Source::kFragmented3000:
      return MakeFragmented(image, 3000);
    case Source::kFragmented4500:
      return MakeFragmented(image, 4500);
    case Source::kNearlyFull:
      return MakeMftNearlyFull(image);
  }
  return false;
}

// A copy of the source `s` at `image`: each source is made once per build
// and shared by the cases that start from it.
bool CopySource(Source s, const std::string& image) {
  const char* const names[] = {"ntfs-mft-fragmented-3000", "ntfs-mft-fragmented-4500",
                               "ntfs-mft-nearly-full"};
  return TestSupport::CopySharedImage(
      names[static_cast<int>(s)], image,
      [s](const std::string& path) { return MakeMftSource(s, path); });
}

// The paths ntfsls -R lists, directories left out.
std::vector<std::string> ListingPaths(const std::string& listing) {
  std::vector<std::string> names, dirs;
  std::string dir;
  for (const std::string& line : TestSupport::Lines(listing)) {
    if (line.empty() || line == "." || line == "..") continue;
    if (line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      dirs.push_back(dir);
      continue;
    }
    names.push_back(dir == "/" ? "/" + line : dir + "/" + line);
  }
  std::vector<std::string> files;
  for (const std::string& n : names)
    if (std::find(dirs.begin(), dirs.end(), n) == dirs.end()) files.push_back(n);
  return files;
}

// "path md5" lines, sorted, of every 20th file of the listing and of the
// large ones (/fill and the first and last), read by ntfscat.
std::string DigestList(const std::string& image, const std::vector<std::string>& files) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i)
    if (i % 20 == 0 || i + 1 == files.size() || files[i] == "/fill")
      lines.push_back(files[i] + " " +
                      TestSupport::Md5OfOutput({"ntfscat", "-f", image, files[i]}).out);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// The highest VCN of the MFT's first data extent (in record 0), as ntfsinfo
// shows it; all ones when it shows none.
uint64_t FirstExtentEnd(const std::string& out) {
  const size_t at = out.find("Dumping attribute $DATA (0x80) from mft record 0 ");
  if (at == std::string::npos) return ~uint64_t{0};
  const size_t highest = out.find("Highest VCN:", at);
  if (highest == std::string::npos) return ~uint64_t{0};
  return std::stoull(out.substr(highest + 12));
}

struct MftCase {
  const char* name;
  Source source;
  bool inPlace;
  uint32_t cluster;  // destination cluster bytes
  std::vector<std::string> options;
  uint64_t imageBytes = 0;  // an in-place image extended to this first
  bool filtered = false;    // the copy keeps only /m, /fill and /x1, /x3, ...
};

void PrintTo(const MftCase& c, std::ostream* os) {
  *os << c.name;
}

const uint64_t kMftShrunk = (kMftClusters - 3000) * kMftCluster;

const MftCase kMftCases[] = {
    {"in place into half size clusters shrunk",
     Source::kFragmented3000,
     true,
     2048,
     {"--size", std::to_string(kMftShrunk)}},
    {"in place into quarter size clusters shrunk",
     Source::kFragmented3000,
     true,
     1024,
     {"--size", std::to_string(kMftShrunk)}},
    {"in place into 512 byte clusters shrunk",
     Source::kFragmented3000,
     true,
     512,
     {"--size", std::to_string(kMftShrunk)}},
    {"in place into 512 byte clusters", Source::kNearlyFull, true, 512, {}},
    {"new image with quarter size clusters", Source::kNearlyFull, false, 1024, {}},
    {"new image with 512 byte clusters", Source::kNearlyFull, false, 512, {}},
    {"new image with 512 byte clusters filtered", Source::kNearlyFull, false, 512, {}, 0, true},
    {"in place into double size clusters", Source::kFragmented4500, true, 8192, {}},
    {"in place into double size clusters shrunk",
     Source::kFragmented4500,
     true,
     8192,
     {"--size", std::to_string((kMftClusters - 500) * kMftCluster)}},
    {"in place into double size clusters moved right",
     Source::kFragmented4500,
     true,
     8192,
     {"--dst-offset", "1048576"},
     kMftClusters* kMftCluster + (1 << 20)},
};

// /x2, /x4, ...: what the filtered copy leaves out (a name in the root).
bool LeftOut(const std::string& name) {
  const size_t at = name.rfind("/x", 0) == 0 ? 1 : 0;
  if (name.size() < at + 2 || name[at] != 'x') return false;
  for (size_t i = at + 1; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return (name.back() - '0') % 2 == 0;
}

class NtfsMftSplitRescale : public ::testing::TestWithParam<MftCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_mft_rescale"};
};

TEST_P(NtfsMftSplitRescale, SplitsOverRecordFifteenAndPeersAgree) {
  const MftCase& c = GetParam();
  const std::string source = dir_ / "source.img";
  ASSERT_TRUE(CopySource(c.source, source));
  // The source's MFT holds its runlist in record 0.
  ASSERT_EQ(Tool({"ntfsinfo", "-f", "-i", "0", source}).out.find("$ATTRIBUTE_LIST"),
            std::string::npos);
  std::vector<std::string> listing = TestSupport::Lines(Tool({"ntfsls", "-f", "-R", source}).out);
  std::vector<std::string> files = ListingPaths(Tool({"ntfsls", "-f", "-R", source}).out);
  ASSERT_GT(files.size(), 3000u);
  std::vector<std::string> args = {"copy", source, "", "--cluster", std::to_string(c.cluster)};
  if (c.filtered) {
    const std::string select = dir_ / "select", filter = dir_ / "filter";
    std::ofstream out(select);
    out << "/m\n/fill\n";
    for (int i = 1; i <= 260; i += 2) out << "/x" << i << "\n";
    out.close();
    ASSERT_EQ(FsProc({"list", source, "--select", select, "--filter-out", filter}).status, 0);
    args.insert(args.end(), {"--keep", filter});
    std::erase_if(listing, LeftOut);
    std::erase_if(files, LeftOut);
  }
  const std::string before = DigestList(source, files);

  std::string image = dir_ / "destination.img";
  if (c.inPlace) {
    image = source;
    if (c.imageBytes != 0) Tool({"truncate", "-s", std::to_string(c.imageBytes), image});
  } else {
    ASSERT_EQ(Tool({"truncate", "-s", std::to_string(kMftClusters * kMftCluster), image}).status,
              0);
  }
  args[2] = image;
  args.insert(args.end(), c.options.begin(), c.options.end());
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  const std::string result = dir_ / "result.img";
  ExtractPlaced(run, image, result);

  const std::string mft = Tool({"ntfsinfo", "-f", "-v", "-i", "0", result}).out;
  EXPECT_NE(
      Tool({"ntfsinfo", "-m", "-f", result}).out.find("Cluster Size: " + std::to_string(c.cluster)),
      std::string::npos);
  EXPECT_NE(mft.find("Dumping attribute $ATTRIBUTE_LIST"), std::string::npos);
  EXPECT_NE(mft.find("$DATA (0x80) from mft record 15 "), std::string::npos);
  EXPECT_EQ(FirstExtentEnd(mft), kFirstRecords * kRecordBytes / c.cluster - 1);
  ExpectPeersAccept(result);
  // Entries leave an index where they were: the kept ones come out of
  // the tree in another order, still sorted within it (the whole check).
  std::vector<std::string> after = TestSupport::Lines(Tool({"ntfsls", "-f", "-R", result}).out);
  if (c.filtered) {
    std::sort(after.begin(), after.end());
    std::sort(listing.begin(), listing.end());
  }
  EXPECT_EQ(after, listing);
  EXPECT_EQ(DigestList(result, files), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsMftSplitRescale, ::testing::ValuesIn(kMftCases),
                         TestSupport::CaseName());

// An MFT that already has an attribute list in a cluster of its own, as
// ntfs-3g makes one once the MFT's runlist outgrows record 0: the fixture
// above, then, with nothing else free, 2500 more records grown into the
// one-cluster gaps of its small files. A resize that must split the MFT
// reads its extents through that list, gives the list's cluster back when
// the new list fits record 0 and otherwise keeps it in clusters outside
// those of records 0 to 15; the destination counts its list sectors as a
// whole check of the result does.
bool MakeListed(const std::string& image) {
  if (!CopySource(Source::kFragmented4500, image)) return false;
  std::vector<std::string> ops = {"fill", "/fill2"};
  for (int i = 2; i < 1600; i += 2) ops.insert(ops.end(), {"delete", "/s" + std::to_string(i)});
  return Populate(image, ops) &&
         Populate(image, {"mkdir", "/n", "many", "/n", "2500", "delete", "/fill2"});
}

// The runs (lcn, length) of the first attribute of `type` that ntfsinfo -v
// shows in record 0, and whether it is resident; empty when absent.
struct ShownAttribute {
  bool present = false;
  bool resident = false;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
};

ShownAttribute AttributeOfRecordZero(const std::string& out, const std::string& type) {
  ShownAttribute a;
  const size_t at = out.find("Dumping attribute " + type + " ");
  if (at == std::string::npos ||
      out.compare(out.find(" from mft record ", at), 18, " from mft record 0") != 0)
    return a;
  a.present = true;
  const size_t end = out.find("Dumping attribute ", at + 1);
  std::istringstream in(out.substr(at, end == std::string::npos ? end : end - at));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Resident:") != std::string::npos)
      a.resident = line.find("Yes") != std::string::npos;
    std::istringstream row(line);
    std::string vcn, lcn, length;
    if (row >> vcn >> lcn >> length && vcn.rfind("0x", 0) == 0 && lcn.rfind("0x", 0) == 0)
      a.runs.emplace_back(std::stoull(lcn, nullptr, 16), std::stoull(length, nullptr, 16));
  }
  return a;
}

// Thousands of one-cluster gaps, each taken by a piece of the MFT: 12000
// one-cluster files with every other one deleted, the rest of the volume
// filled, then 24500 records. ntfs-3g spreads the MFT's runs over 18
// extents; into 512-byte clusters they take more extents than a list in
// record 0 can name.
constexpr uint64_t kGapsClusters = 18432;

bool MakeGaps(const std::string& image) {
  if (!MakeVolume(image, kGapsClusters * kMftCluster, kMftCluster)) return false;
  std::vector<std::string> ops = {"mkdir", "/m"};
  for (int i = 0; i < 12000; ++i)
    ops.insert(ops.end(), {"file", "/s" + std::to_string(i), std::to_string(kMftCluster)});
  ops.insert(ops.end(), {"fill", "/fill"});
  if (!Populate(image, ops)) return false;
  ops.clear();
  for (int i = 1; i < 12000; i += 2) ops.insert(ops.end(), {"delete", "/s" + std::to_string(i)});
  return Populate(image, ops) && Populate(image, {"many", "/m", "24500", "delete", "/fill"});
}

enum class Listed { kPieces, kGaps };

struct ListedCase {
  const char* name;
  Listed source;
  uint64_t firstClusters;  // a same-cluster shrink to this size first (0: none)
  uint32_t cluster;        // destination cluster bytes
  uint64_t clusters;       // of the destination in 4 KiB (0: the image's)
  bool listResident;       // the MFT's new list fits record 0
};

const ListedCase kListedCases[] = {
    {"same clusters shrunk", Listed::kPieces, 0, 4096, 13000, true},
    {"into 512 byte clusters", Listed::kPieces, 0, 512, 0, true},
    {"into quarter size clusters shrunk", Listed::kPieces, 0, 1024, 13000, true},
    {"into double size clusters", Listed::kPieces, 0, 8192, 0, true},
    {"into double size clusters shrunk", Listed::kPieces, 0, 8192, 15800, true},
    {"list kept in clusters into 512 byte clusters", Listed::kGaps, 0, 512, 0, false},
    // The shrink brings the list into record 0; the smaller clusters move
    // it out again.
    {"list moves out into 512 byte clusters", Listed::kGaps, 17000, 512, 0, false},
};

void PrintTo(const ListedCase& c, std::ostream* os) {
  *os << c.name;
}

class NtfsListedMftSplit : public ::testing::TestWithParam<ListedCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_listed_mft"};
};

TEST_P(NtfsListedMftSplit, SplitsThroughItsListAndPeersAgree) {
  const ListedCase& c = GetParam();
  const std::string image = dir_ / "v.img";
  ASSERT_TRUE(c.source == Listed::kPieces
                  ? TestSupport::CopySharedImage("ntfs-mft-listed", image, MakeListed)
                  : TestSupport::CopySharedImage("ntfs-mft-gaps", image, MakeGaps));
  const auto list0 = [&] {
    return AttributeOfRecordZero(Tool({"ntfsinfo", "-f", "-v", "-i", "0", image}).out,
                                 "$ATTRIBUTE_LIST");
  };
  ShownAttribute old = list0();
  ASSERT_TRUE(old.present && !old.resident);
  uint64_t bytes =
      c.source == Listed::kPieces ? kMftClusters * kMftCluster : kGapsClusters * kMftCluster;
  if (c.firstClusters != 0) {
    bytes = c.firstClusters * kMftCluster;
    ResizeWith(image, image, bytes);
    ASSERT_EQ(Tool({"truncate", "-s", std::to_string(bytes), image}).status, 0);
    old = list0();
    ASSERT_TRUE(old.present && old.resident);
  }
  const std::string listing = Tool({"ntfsls", "-f", "-R", image}).out;
  // A sample of the files (DigestList reads every 20th of them).
  std::vector<std::string> files;
  const std::vector<std::string> all = ListingPaths(listing);
  const size_t step = all.size() / 2000 + 1;
  for (size_t i = 0; i < all.size(); ++i)
    if (i % step == 0 || i + 1 == all.size()) files.push_back(all[i]);
  const std::string before = DigestList(image, files);

  if (c.clusters != 0) bytes = c.clusters * kMftCluster;
  const uint64_t counted = ResizeWith(image, image, bytes, c.cluster);
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(bytes), image}).status, 0);

  const std::string mft = Tool({"ntfsinfo", "-f", "-v", "-i", "0", image}).out;
  EXPECT_NE(mft.find("$DATA (0x80) from mft record 15 "), std::string::npos);
  EXPECT_EQ(FirstExtentEnd(mft), kFirstRecords * kRecordBytes / c.cluster - 1);
  const ShownAttribute list = AttributeOfRecordZero(mft, "$ATTRIBUTE_LIST");
  EXPECT_TRUE(list.present);
  EXPECT_EQ(list.resident, c.listResident);
  // A reader finds records 0 to 15 through the first extent, in record 0,
  // alone; the list's clusters lie outside them.
  const ShownAttribute data = AttributeOfRecordZero(mft, "$DATA");
  ASSERT_FALSE(data.runs.empty());
  for (const auto& [lcn, length] : list.runs)
    for (const auto& [first, count] : data.runs)
      EXPECT_TRUE(lcn + length <= first || first + count <= lcn) << lcn;
  EXPECT_EQ(counted, CheckedListSectors(image));
  ExpectPeersAccept(image);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", image}).out, listing);
  EXPECT_EQ(DigestList(image, files), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsListedMftSplit, ::testing::ValuesIn(kListedCases),
                         TestSupport::CaseName());

// A directory of 4500 files beside that MFT: its index blocks lie in
// pieces between the MFT's, so its index allocation is spread over
// extension records named by a list in clusters of its own. A copy into
// other cluster sizes rewrites the list's first VCNs after the data copy,
// and must do so before it looks up the index blocks through them to give
// them their new VCNs.
class NtfsListedIndexRescale : public ::testing::TestWithParam<uint32_t> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_listed_index"};
};

TEST_P(NtfsListedIndexRescale, CopyFindsTheIndexThroughTheRewrittenList) {
  const std::string source = dir_ / "source.img";
  ASSERT_TRUE(CopySource(Source::kFragmented4500, source));
  // ntfsinfo cannot dump such a list's later index extents; it says so on
  // its error output.
  const std::string m = Tool({"sh", "-c",
                              "ntfsinfo -f -v -i " + std::to_string(RecordOf(source, "m")) + " '" +
                                  source + "' 2>/dev/null"})
                            .out;
  // The list is in clusters and names an index extent past VCN 0.
  const size_t list = m.find("Dumping attribute $ATTRIBUTE_LIST");
  ASSERT_NE(list, std::string::npos);
  ASSERT_NE(m.find("Resident: \t\t No", list), std::string::npos);
  const size_t later = m.find("Dumping attribute $INDEX_ALLOCATION (0xa0) from mft record ", list);
  ASSERT_NE(m.find("Dumping attribute $INDEX_ALLOCATION", later + 1), std::string::npos);
  const std::string listing = Tool({"ntfsls", "-f", "-R", source}).out;
  const std::vector<std::string> files = ListingPaths(listing);
  const std::string before = DigestList(source, files);

  const std::string result = dir_ / "result.img";
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(kMftClusters * kMftCluster), result}).status, 0);
  FsProcRun run = FsProc({"copy", source, result, "--cluster", std::to_string(GetParam())});
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  ExpectPeersAccept(result);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", result}).out, listing);
  EXPECT_EQ(DigestList(result, files), before);
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsListedIndexRescale, ::testing::Values(2048u, 8192u),
                         ::testing::PrintToStringParamName());

}  // namespace
