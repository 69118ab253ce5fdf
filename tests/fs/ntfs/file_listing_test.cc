// The file listing over the directory indexes: what is offered equals what
// ntfsls -R -l lists (names, sizes, times), the sink's answers become the
// file filter, short names, hard links, page files, a second listing under
// a filter, and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "common/text_conversion.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_file_info.h"
#include "ntfs_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace ntfstest;

// A null pointer gives an empty string, so an entry without a short name can be recorded without a
// check at the call.
std::string Utf8(const char16_t* s) {
  std::string out;
  if (s != nullptr) Common::WideToUtf8(out, s);
  return out;
}

// A copy of one entry's values, taken while the sink is being called, so that a test can look at
// them after the listing has ended and its processor is gone.
struct Offered {
  std::string path;
  std::string name;
  std::string shortName;
  uint64_t size = 0;
  // Seconds since 1970, as OurListing hands them to gmtime_r.
  int64_t modified = 0;
  // Stays 0 unless the sink's askLinks is set.
  uint32_t links = 0;
  // The whole file reference: the record number in the low 48 bits, the sequence number above
  // them. Mask with 0xFFFFFFFFFFFF before using it as a bit index into a filter.
  uint64_t id = 0;
  bool directory = false;
};

// Records every offered entry and answers through `decide` (default:
// include and enter).
class RecordingSink : public resizer::FileFilterCallback {
 public:
  // The return value goes back to the traversal unchanged, so a test can also answer with a number
  // that is no decision at all.
  std::function<int32_t(const Offered&)> decide;
  std::vector<Offered> offered;
  bool askLinks = false;

  int32_t OnFile(BackupFileInfo& e) override {
    Offered o;
    o.path = Utf8(static_cast<const char16_t*>(e.GetNameData()));
    o.name = Utf8(e.GetName());
    o.shortName = Utf8(e.GetShortName());
    o.size = e.Size();
    o.modified = e.GetModificationTime();
    o.id = e.GetFileId();
    o.directory = e.GetFileType() == kFileTypeDirectory;
    if (askLinks) o.links = e.GetLinkCount();
    // Recorded before the answer is worked out, so an entry that is then excluded, or whose answer
    // cancels the listing, can still be found in `offered`.
    offered.push_back(o);
    return decide ? decide(o) : resizer::IncludeAndEnter;
  }
  // Null when the path was never offered, which tests use to show that a directory was not
  // entered. The pointer goes into the vector, so it holds only until the next entry is recorded.
  const Offered* Find(const std::string& path) const {
    for (const Offered& o : offered)
      if (o.path == path) return &o;
    return nullptr;
  }
};

// "path size date" lines of ntfsls -R -l, "." and ".." left out.
std::multiset<std::string> NtfslsListing(const std::string& image) {
  // ntfsls prints local time while OurListing formats with gmtime_r; without UTC here the dates
  // would differ by the machine's offset.
  setenv("TZ", "UTC", 1);
  const std::string out = Tool({"ntfsls", "-f", "-R", "-l", image}).out;
  std::multiset<std::string> lines;
  std::string dir = "";
  for (const std::string& line : TestSupport::Lines(out)) {
    if (line.empty()) continue;
    // A header such as "/d/sub:" names the directory for the lines after it. The root's "/"
    // becomes empty, so that joining with "/" gives "/e" and not "//e".
    if (line.back() == ':' && line[0] == '/') {
      dir = line.substr(0, line.size() - 1);
      if (dir == "/") dir = "";
      continue;
    }
    // "%8lld %s %s": size, "Mon DD HH:MM YYYY", name.
    const size_t sizeEnd = line.find_first_not_of(' ');
    // sizeEnd is the index of the first digit, past the padding. For "    5000 Jan 01 12:00 2024
    // deep.bin" it is 4 and afterSize is 8; the date takes the 17 characters from 9, and the name
    // starts at 8 + 19 = 27, which also keeps names with spaces whole.
    const size_t afterSize = line.find(' ', sizeEnd);
    const std::string size = line.substr(sizeEnd, afterSize - sizeEnd);
    const std::string date = line.substr(afterSize + 1, 17);
    const std::string name = line.substr(afterSize + 19);
    if (name == "." || name == "..") continue;
    lines.insert(dir + "/" + name + " " + size + " " + date);
  }
  return lines;
}

// Builds the same "path size date" strings as NtfslsListing, so the two multisets compare
// directly. The field order and the date format must stay in step with that function. A multiset
// also catches an entry offered twice.
std::multiset<std::string> OurListing(const std::vector<Offered>& offered) {
  std::multiset<std::string> lines;
  for (const Offered& o : offered) {
    const time_t t = static_cast<time_t>(o.modified);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char date[32];
    strftime(date, sizeof date, "%b %d %H:%M %Y", &tm);
    lines.insert(o.path + " " + std::to_string(o.size) + " " + date);
  }
  return lines;
}

// The volume is built once and shared by the tests of this suite, each of which opens it through
// its own processor. A test that changed the image would change what the others see.
class NtfsListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir("ov_ntfs_list");
    image_ = new std::string(*dir_ / "list.img");
    ASSERT_TRUE(MakeVolume(*image_, 64ull << 20, 4096));
    // The commands run in order: a directory comes before its contents, and a file before the DOS
    // name or hard link given to it.
    ASSERT_TRUE(Populate(*image_, {"mkdir",
                                   "/d",
                                   "mkdir",
                                   "/d/sub",
                                   "mkdir",
                                   "/e",
                                   "mkdir",
                                   "/e/inner",
                                   "file",
                                   "/e/inner/deep.bin",
                                   "5000",
                                   "file",
                                   "/e/other",
                                   "10",
                                   "many",
                                   "/d",
                                   "300",
                                   "file",
                                   "/d/sub/x",
                                   "70000",
                                   "file",
                                   "/Long File Name.txt",
                                   "9000",
                                   "dosname",
                                   "/Long File Name.txt",
                                   "LONGFI~1.TXT",
                                   "link",
                                   "/d/sub/x",
                                   "/e/x-again",
                                   "file",
                                   "/pagefile.sys",
                                   "4096",
                                   "file",
                                   "/d/pagefile.sys",
                                   "4096",
                                   "file",
                                   "/win386.swp",
                                   "100"}));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete dir_;
  }

  // Lists the volume with `sink`; the filter bitmap the listing left.
  Common::Error List(RecordingSink& sink, resizer::Bitmap* filter,
                     const resizer::Bitmap* given = nullptr, bool pagefiles = false) {
    PlacedProcessor placed;
    if (Common::Error e = placed.Open(*image_, false)) return e;
    try {
      // The given filter and the page file setting have to be in place before the traversal, which
      // consults them as it goes.
      if (given != nullptr) placed.processor->SetFileFilterBitmap(given);
      placed.processor->SetExcludePagefiles(pagefiles);
      placed.processor->TraverseDirectoryTree(&sink, 7, false);
      if (filter != nullptr) placed.processor->GetFilterBitmap(filter);
    } catch (const Common::Error& e) {
      // The filter is fetched after a failure too, so a caller can look at what an aborted listing
      // left. The returned error tests true on failure, hence the ASSERT_FALSE around calls.
      if (filter != nullptr) placed.processor->GetFilterBitmap(filter);
      return e;
    }
    return Common::NoError();
  }

  static TestSupport::TempDir* dir_;
  static std::string* image_;
};
TestSupport::TempDir* NtfsListing::dir_ = nullptr;
std::string* NtfsListing::image_ = nullptr;

TEST_F(NtfsListing, OffersWhatNtfslsLists) {
  RecordingSink sink;
  resizer::Bitmap filter;
  ASSERT_FALSE(List(sink, &filter));
  EXPECT_EQ(OurListing(sink.offered), NtfslsListing(*image_));
  EXPECT_EQ(Tool({"ntfsfix", "-n", *image_}).status, 0);
  // Everything was included: every in-use base record of a named file.
  const Offered* x = sink.Find("/d/sub/x");
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(filter.Get(x->id & 0xFFFFFFFFFFFF));
  // The first 16 records belong to the system files. They are in the filter although the sink is
  // never asked about them.
  for (uint64_t i = 0; i < 16; ++i) EXPECT_TRUE(filter.Get(i)) << i;
}

TEST_F(NtfsListing, EntriesDescribeTheirFiles) {
  RecordingSink sink;
  sink.askLinks = true;
  ASSERT_FALSE(List(sink, nullptr));
  // A Win32 name with its DOS name is offered once, the DOS name as its
  // short name.
  const Offered* named = sink.Find("/Long File Name.txt");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->shortName, "LONGFI~1.TXT");
  EXPECT_EQ(sink.Find("/LONGFI~1.TXT"), nullptr);
  // Two hard links in two directories: offered twice, one record.
  const Offered* x = sink.Find("/d/sub/x");
  const Offered* again = sink.Find("/e/x-again");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(again, nullptr);
  // Compared unmasked, so the sequence numbers have to agree as well as the record numbers.
  EXPECT_EQ(x->id, again->id);
  EXPECT_EQ(x->links, 2u);
  EXPECT_EQ(sink.Find("/e/other")->links, 1u);
  EXPECT_EQ(x->name, "x");
  EXPECT_TRUE(sink.Find("/e/inner")->directory);
  // The record number ntfsls -i shows.
  const std::string inodes = Tool({"ntfsls", "-f", "-i", "-p", "/d/sub", *image_}).out;
  EXPECT_NE(inodes.find(std::to_string(x->id & 0xFFFFFFFFFFFF) + " x"), std::string::npos)
      << inodes;
}

TEST_F(NtfsListing, AnswersBecomeTheFilter) {
  // The path must have been offered to that sink, since Find's result is dereferenced unchecked.
  auto recordOf = [](const RecordingSink& s, const std::string& path) {
    return s.Find(path)->id & 0xFFFFFFFFFFFF;
  };
  // /e entered only: included once something below it is; /d entered
  // only with everything excluded below stays out.
  RecordingSink sink;
  // The exact paths are tested first; the "/d/" prefix matches what lies below /d but not /d
  // itself, which is entered and then finds all its entries excluded.
  sink.decide = [](const Offered& o) -> int32_t {
    if (o.path == "/e" || o.path == "/d" || o.path == "/e/inner") return resizer::EnterOnly;
    if (o.path == "/e/inner/deep.bin") return resizer::IncludeFile;
    if (o.path.rfind("/d/", 0) == 0) return resizer::Exclude;
    if (o.path == "/Long File Name.txt") return resizer::IncludeTree;
    return resizer::Exclude;
  };
  resizer::Bitmap filter;
  ASSERT_FALSE(List(sink, &filter));
  // Including deep.bin brings in /e/inner and, through it, /e, though both were answered with
  // EnterOnly. Their excluded neighbour /e/other stays out.
  EXPECT_TRUE(filter.Get(recordOf(sink, "/e")));
  EXPECT_TRUE(filter.Get(recordOf(sink, "/e/inner")));
  EXPECT_TRUE(filter.Get(recordOf(sink, "/e/inner/deep.bin")));
  EXPECT_FALSE(filter.Get(recordOf(sink, "/e/other")));
  EXPECT_FALSE(filter.Get(recordOf(sink, "/d")));
  EXPECT_FALSE(filter.Get(recordOf(sink, "/d/sub")));
  EXPECT_TRUE(filter.Get(recordOf(sink, "/Long File Name.txt")));
  // Excluded directories are not entered.
  EXPECT_EQ(sink.Find("/d/sub/x"), nullptr);

  // A second listing under that filter offers only what it holds.
  RecordingSink second;
  resizer::Bitmap again;
  // This sink includes and enters whatever it is offered, so the shorter list can come only from
  // the given filter.
  ASSERT_FALSE(List(second, &again, &filter));
  std::set<std::string> paths;
  for (const Offered& o : second.offered) paths.insert(o.path);
  EXPECT_EQ(paths,
            (std::set<std::string>{"/e", "/e/inner", "/e/inner/deep.bin", "/Long File Name.txt"}));
}

TEST_F(NtfsListing, IncludeTreeTakesEverythingBelowUnasked) {
  RecordingSink sink;
  sink.decide = [](const Offered& o) -> int32_t {
    return o.path == "/d" ? resizer::IncludeTree : resizer::Exclude;
  };
  resizer::Bitmap filter;
  ASSERT_FALSE(List(sink, &filter));
  EXPECT_EQ(sink.Find("/d/f000000"), nullptr);
  // /d, /d/sub, its file, 300 small files, /d/pagefile.sys, the system
  // records and the three files mkntfs puts in $Extend.
  EXPECT_EQ(resizer::CountSetBits(filter.Bytes(), 0, filter.Count()),
            16u + 3 + 1 + 1 + 1 + 300 + 1);
}

TEST_F(NtfsListing, PageFilesLeftOutOnlyWhereTheyCount) {
  RecordingSink sink;
  ASSERT_FALSE(List(sink, nullptr, nullptr, true));
  EXPECT_EQ(sink.Find("/pagefile.sys"), nullptr);
  EXPECT_EQ(sink.Find("/win386.swp"), nullptr);
  EXPECT_NE(sink.Find("/d/pagefile.sys"), nullptr);
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(*image_, false));
  placed.processor->SetExcludePagefiles(true);
  placed.processor->MinimalReadControlStructures();
  auto list = placed.processor->ListPagefiles();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 2u);  // pagefile.sys and win386.swp of the root
  // The check leaves the root page file's data out of what a backup copies.
  placed.processor->ReadControlStructures(0, nullptr);
  resizer::Bitmap used;
  placed.processor->GetBitmap(&used);
  const std::string root =
      Tool({"istat", "-f", "ntfs", *image_, std::to_string(RecordOf(*image_, "pagefile.sys"))}).out;
  const std::string inD = Tool({"istat", "-f", "ntfs", *image_,
                                std::to_string(RecordOf(*image_, "pagefile.sys", "/d"))})
                              .out;
  // Each page file is 4096 bytes, exactly one cluster, so the last line of istat's output holds
  // its cluster number.
  const uint64_t rootCluster = std::stoull(TestSupport::Lines(root).back());
  const uint64_t dCluster = std::stoull(TestSupport::Lines(inD).back());
  EXPECT_FALSE(used.Get(rootCluster));
  EXPECT_TRUE(used.Get(dCluster));
}

TEST_F(NtfsListing, AnswerOutsideTheDecisionsCancels) {
  for (int32_t answer : {5, -1}) {
    RecordingSink sink;
    sink.decide = [answer](const Offered&) { return answer; };
    resizer::Bitmap filter;
    filter.Init(3);
    PlacedProcessor placed;
    ASSERT_FALSE(placed.Open(*image_, false));
    EXPECT_EQ(CodeOf([&] { placed.processor->TraverseDirectoryTree(&sink, 0, false); }),
              resizer::kErrCanceled);
    // A cancelled traversal leaves no partial filter behind: none is set, and the bitmap has no
    // bits.
    EXPECT_FALSE(placed.processor->FileFilterSet());
    EXPECT_EQ(placed.processor->FilterBitmap().Count(), 0u);
  }
}

// Everything in $Extend is included unasked.
TEST(NtfsListingEmpty, OffersNothingAndKeepsTheSystemFiles) {
  TestSupport::TempDir dir("ov_ntfs_list_empty");
  const std::string image = dir / "empty.img";
  ASSERT_TRUE(MakeVolume(image, 16 << 20, 1024));
  RecordingSink sink;
  PlacedProcessor placed;
  ASSERT_FALSE(placed.Open(image, false));
  placed.processor->TraverseDirectoryTree(&sink, 0, false);
  EXPECT_TRUE(sink.offered.empty());
  resizer::Bitmap filter;
  placed.processor->GetFilterBitmap(&filter);
  // With -s ntfsls also shows system files, one name a line, so the line count is the number of
  // records expected beyond the first 16.
  const std::string extend = Tool({"ntfsls", "-f", "-s", "-p", "/$Extend", image}).out;
  EXPECT_EQ(resizer::CountSetBits(filter.Bytes(), 0, filter.Count()),
            16u + TestSupport::Lines(extend).size());
}

TEST(NtfsFileInfo, TimesAreSecondsSince1970) {
  // NTFS counts 100 ns units from 1601, and this is the count at the start of 1970. The second
  // case adds 86400 seconds of 10000000 units each, one day.
  EXPECT_EQ(resizer::ntfs::FileInfo::ToUnixSeconds(116444736000000000ull), 0);
  EXPECT_EQ(resizer::ntfs::FileInfo::ToUnixSeconds(116444736000000000ull + 10000000ull * 86400),
            86400);
}

}  // namespace
