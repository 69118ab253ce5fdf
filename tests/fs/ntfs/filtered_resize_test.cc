// Copies and resizes that keep only the files a listing selected
// (ov_fsproc list --select --filter-out, then copy --keep): the left-out
// files are gone from the result as ntfsls -R sees it, both from a
// directory whose index is only a root and from one with index blocks; the
// kept files read back unchanged through ntfscat; ntfsfix -n, ntfsresize
// -i -f and our own whole check accept the result.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "ntfs_test_support.h"
#include "support/case_name.h"
#include "support/shared_image.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

constexpr uint64_t kFilteredMiB = 1 << 20;

// ntfsls -R paths ("/dir/name"), "." and ".." left out.
std::set<std::string> FilteredPaths(const std::string& image) {
  std::set<std::string> paths;
  std::string dir;
  for (const std::string& line : TestSupport::Lines(Tool({"ntfsls", "-f", "-R", image}).out)) {
    if (line.empty()) continue;
    if (line[0] == '/' && line.back() == ':') {
      dir = line.substr(0, line.size() - 1);
      if (dir == "/") dir.clear();
      continue;
    }
    if (line != "." && line != "..") paths.insert(dir + "/" + line);
  }
  return paths;
}

// What a case keeps: /d holds 41 files (an index with blocks), /s two (an
// index that is only a root), /h has 60 more names in the root.
struct Selection {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
};
const Selection kSome = {{"/d/a", "/d/f000003", "/d/f000017", "/c", "/h", "/s/keep"},
                         {"/big", "/e", "/e/late", "/z", "/z/comp", "/d/f000004", "/s/drop"}};
// A whole directory with index blocks left out.
const Selection kNoD = {{"/c", "/h", "/s/keep", "/z/comp"}, {"/d", "/d/a", "/d/f000003", "/big"}};

// A 64 MiB volume of 4 KiB clusters: the resize fixture's files and a small
// directory; the left-out /e/late lies past the middle of the volume.
bool BuildFilteredFixture(const std::string& image) {
  return MakeVolume(image, 64 * kFilteredMiB, 4096) &&
         Populate(image,
                  {"mkdir",  "/d",    "mkdir", "/e",      "mkdir", "/s",   "file",    "/d/a",
                   "300000", "file",  "/big",  "3000000", "many",  "/d",   "40",      "file",
                   "/c",     "12345", "file",  "/s/keep", "5000",  "file", "/s/drop", "7000"}) &&
         Populate(image, {"cmkdir", "/z", "file", "/z/comp", "3000000", "file", "/h", "500000",
                          "links", "/h", "60"}) &&
         Populate(image, {"file", "/e/pad", "36000000", "file", "/e/late", "2000000"}) &&
         Populate(image, {"delete", "/e/pad"});
}

// A copy of that image at `image`: made once per build and shared by the
// tests that start from it.
bool MakeFilteredFixture(const std::string& image) {
  return TestSupport::CopySharedImage("ntfs-filtered-fixture", image, [&](const std::string& path) {
    return BuildFilteredFixture(path);
  });
}

struct FilteredCase {
  const char* name;
  bool inPlace;
  std::vector<std::string> options;
  uint64_t resultBytes;
  const Selection* selection = &kSome;
  bool bareFilter = false;  // the system files' bits cleared from the filter
};

const FilteredCase kFilteredCases[] = {
    {"copy into a new image", false, {}, 64 * kFilteredMiB},
    // Smaller than the used clusters of all files: only the kept ones fit.
    {"shrink in place", true, {"--size", "20971520"}, 20 * kFilteredMiB},
    {"copy into larger clusters", false, {"--cluster", "16384"}, 64 * kFilteredMiB},
    {"copy into smaller clusters", false, {"--cluster", "1024"}, 64 * kFilteredMiB},
    // A filter that names only user files still keeps the system files.
    {"filter without system files", true, {"--size", "20971520"}, 20 * kFilteredMiB, &kSome, true},
    {"directory left out", true, {"--size", "20971520"}, 20 * kFilteredMiB, &kNoD},
    {"directory left out in larger clusters",
     false,
     {"--cluster", "16384"},
     64 * kFilteredMiB,
     &kNoD},
};

class NtfsFilteredResize : public ::testing::TestWithParam<FilteredCase> {
 protected:
  TestSupport::TempDir dir_{"ov_ntfs_filtered"};
};

TEST_P(NtfsFilteredResize, LeavesOnlyTheKeptFilesIntact) {
  const FilteredCase& c = GetParam();
  const std::vector<std::string>& kept = c.selection->kept;
  const std::vector<std::string>& dropped = c.selection->dropped;
  const std::string vol = dir_ / "vol.img";
  ASSERT_TRUE(MakeFilteredFixture(vol));
  const auto before = Digests(vol, kept);
  const std::string select = dir_ / "select";
  {
    std::ofstream out(select);
    for (const std::string& f : kept) out << f << "\n";
  }
  const std::string filter = dir_ / "filter";
  ASSERT_EQ(FsProc({"list", vol, "--select", select, "--filter-out", filter}).status, 0);
  if (c.bareFilter) {
    std::fstream bits(filter, std::ios::in | std::ios::out | std::ios::binary);
    bits.write("\0\0", 2);
  }

  const std::string dst = c.inPlace ? vol : dir_ / "dst.img";
  std::vector<std::string> args = {"copy", vol, dst, "--keep", filter};
  args.insert(args.end(), c.options.begin(), c.options.end());
  FsProcRun run = FsProc(args);
  ASSERT_EQ(run.status, 0) << run.keys["message"];
  ASSERT_EQ(Tool({"truncate", "-s", std::to_string(c.resultBytes), dst}).status, 0);

  const std::set<std::string> paths = FilteredPaths(dst);
  for (const std::string& f : kept) EXPECT_TRUE(paths.count(f)) << f;
  EXPECT_EQ(Digests(dst, kept), before);
  for (const std::string& f : dropped) EXPECT_FALSE(paths.count(f)) << f;
  ExpectPeersAccept(dst);
}

INSTANTIATE_TEST_SUITE_P(Cases, NtfsFilteredResize, ::testing::ValuesIn(kFilteredCases),
                         TestSupport::CaseName());

}  // namespace
