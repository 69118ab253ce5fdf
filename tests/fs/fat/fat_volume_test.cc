// Volumes made by mkfs.fat and filled by mcopy, for each FAT width and for
// 512- and 4096-byte sectors: detected, read, listed like `mdir -/`, their
// used clusters as fsck.fat counts them and as their FATs chain them, and
// relabelled so that fatlabel agrees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "common/text_conversion.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/framework/request.h"

namespace {

using fattest::ImageSpec;

// The sizes follow the sector size because the number of clusters decides the FAT width. A cluster
// is at least one sector, so 40M in 4096-byte sectors gives at most 10240 clusters, far below the
// 65525 that FAT32 needs, while 300M can give up to 76800.
const ImageSpec kImages[] = {
    {"fat12-512.img", 12, 512, "4M", ""},  {"fat12-4096.img", 12, 4096, "8M", ""},
    {"fat16-512.img", 16, 512, "20M", ""}, {"fat16-4096.img", 16, 4096, "64M", ""},
    {"fat32-512.img", 32, 512, "40M", ""}, {"fat32-4096.img", 32, 4096, "300M", ""},
};

class FatVolumeTest : public testing::TestWithParam<ImageSpec> {
 protected:
  std::string Image() { return fattest::FilledImage(GetParam()); }
  // The leading blank lets callers append the option straight after a path or another argument.
  std::string Sector() { return " --sector-size " + std::to_string(GetParam().sectorSize); }
};

// Collects every listed path and includes everything.
class PathSink : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& entry) override {
    std::string path;
    Common::WideToUtf8(path, static_cast<const char16_t*>(entry.GetNameData()));
    // mdir -b marks directories with a trailing slash, so the sink does the same and the two sets
    // can be compared directly. The keys of sizes carry the slash too.
    if (entry.GetFileType() == kFileTypeDirectory) path += "/";
    paths.insert(path);
    sizes[path] = entry.Size();
    // Entering each directory is what brings the nested entries into the set, as mdir -/ does.
    return resizer::IncludeAndEnter;
  }
  std::set<std::string> paths;
  std::map<std::string, uint64_t> sizes;
};

TEST_P(FatVolumeTest, DetectsTheWidthAndClusterSize) {
  const fstest::RunResult r = fstest::FsProc("detect " + Image() + Sector());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.keys.at("type"), "fat" + std::to_string(GetParam().fatBits));
  const std::string info = fattest::Output("fsck.fat -n -v " + Image());
  const size_t at = info.find(" bytes per cluster");
  ASSERT_NE(at, std::string::npos) << info;
  // Takes the text from the start of the line up to " bytes per cluster". With no newline before
  // it, npos + 1 wraps to 0, the start of the output. stoul skips the blanks that pad the number.
  const size_t begin = info.rfind('\n', at) + 1;
  EXPECT_EQ(std::stoul(info.substr(begin, at - begin)), std::stoul(r.keys.at("block_size")));
}

TEST_P(FatVolumeTest, UsedClustersMatchFsckAndTheChains) {
  fstest::ScratchDir dir;
  const std::string out = dir.File("bitmap");
  const fstest::RunResult r = fstest::FsProc("bitmap " + Image() + Sector() + " --out " + out);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // fsck.fat's "N files, used/total clusters".
  const std::string info = fattest::Output("fsck.fat -n -v " + Image() + " | tail -1");
  // Searches from the right, since the image path printed earlier in the line may hold slashes or
  // commas itself. From "x.img: 6 files, 45/2000 clusters" it cuts out "45".
  const size_t word = info.rfind(" clusters");
  ASSERT_NE(word, std::string::npos) << info;
  const size_t slash = info.rfind('/', word);
  const size_t comma = info.rfind(", ", slash);
  EXPECT_EQ(info.substr(comma + 2, slash - comma - 2), r.keys.at("used_blocks"));
  // The clusters with a non-zero FAT entry, decoded apart from the processor.
  const std::string expected = fattest::Output(
      "python3 " + TestSupport::SourcePath("tests/fs/fat/fat_used_clusters.py") + " " + Image());
  // Bit i is in byte i>>3 under mask 1<<(i&7), lowest bit first: cluster index 10 is bit 2 of byte
  // 1. The padding bits of the last byte are listed too, so a stray one there fails the
  // comparison. Both sides are compared as text, so order and spacing count.
  const std::string ours = fattest::Output("python3 -c \"import sys; b=open('" + out +
                                           "','rb').read(); print(' '.join(str(i) for i in "
                                           "range(len(b)*8) if b[i>>3]>>(i&7)&1))\"");
  EXPECT_EQ(ours, expected);
}

TEST_P(FatVolumeTest, ListingMatchesMdir) {
  auto disk = fattest::OpenImage(Image(), GetParam().sectorSize);
  ASSERT_TRUE(disk);
  auto p = fattest::Place(disk.get(), GetParam().fatBits);
  p->ReadSuperblock();
  PathSink sink;
  p->TraverseDirectoryTree(&sink, 7, false);
  std::set<std::string> mdir;
  std::istringstream lines(fattest::Output("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + Image()));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("::", 0) == 0) mdir.insert(line.substr(2));
  EXPECT_EQ(sink.paths, mdir);
  // at() throws for a path that was not listed, whereas operator[] would insert a size of 0 and
  // let the check of empty.txt pass.
  EXPECT_EQ(sink.sizes.at("/Sub Directory/A long file name.bin"), 100000u);
  EXPECT_EQ(sink.sizes.at("/empty.txt"), 0u);
  EXPECT_EQ(p->fileCount, 6u);
}

TEST_P(FatVolumeTest, ReadsTheLabelAndRelabelsSoFatlabelAgrees) {
  auto disk = fattest::OpenImage(Image(), GetParam().sectorSize);
  auto p = fattest::Place(disk.get(), GetParam().fatBits);
  p->ReadSuperblock();
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->label, std::u16string(u"MYLABEL"));
  EXPECT_EQ(p->warnings, 0u);

  fstest::ScratchDir dir;
  // Relabelling works on a copy, because the original image is the reference for the entry count
  // at the end.
  const std::string copy = fattest::CopyOf(Image(), dir);
  const fstest::RunResult r = fstest::FsProc("label " + copy + " 'New Name'" + Sector());
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(fattest::Output("fatlabel " + copy), "New Name\n");
  EXPECT_EQ(fstest::Run("fsck.fat -n " + copy).exitCode, 0);
  // A second, shorter label shows that nothing of the longer one stays behind, and the equal mdir
  // line counts show that relabelling adds no visible entry.
  const fstest::RunResult again = fstest::FsProc("label " + copy + " x" + Sector());
  EXPECT_EQ(fattest::Output("fatlabel " + copy), "x\n");
  EXPECT_EQ(fattest::Output("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + copy + " | wc -l"),
            fattest::Output("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + Image() + " | wc -l"));
}

// A label fsck.fat would call invalid is refused before anything is written,
// by a relabel (the volume's bytes stay) and by a format, with what in it
// fsck.fat refuses: ov_fsproc asks the processor's rule before it opens the
// volume for writing, and says so as a usage error.
TEST_P(FatVolumeTest, LabelTheCheckerRefusesIsNotWritten) {
  fstest::ScratchDir dir;
  const std::string copy = fattest::CopyOf(Image(), dir);
  const std::string before = fattest::Output("sha256sum < " + copy);
  // The last label is split into two literals because a \x escape takes in every hex digit that
  // follows, and the E after \x89 is one.
  const struct {
    const char* label;  // as the shell takes it
    const char* why;
  } cases[] = {
      {"'A|B'", "may not hold '|'"},
      {"'A+B'", "may not hold '+'"},
      {"DISK.1", "may not hold '.'"},
      {"\"$(printf '\\001AB')\"", "may not hold the control character 0x01"},
      {"' AB'", "may not begin with a blank"},
      {"'DONN\xc3\x89"
       "ES'",
       "may not hold a character outside ASCII ('\xc3\x89')"},
  };
  // Each command closes this brace with "2>&1; }", so the group's error output joins the standard
  // output that is searched for the reason.
  const std::string fsproc = std::string("{ ") + OV_FSPROC + " ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string said = std::string(" is refused for FAT: a FAT label ") + c.why + "\n";
    fstest::RunResult r =
        fstest::Run(fsproc + "label " + copy + " " + c.label + Sector() + " 2>&1; }");
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
    EXPECT_EQ(fattest::Output("sha256sum < " + copy), before);
    const std::string made = dir.File("made.img");
    fstest::RunResult f =
        fstest::Run(fsproc + "format " + made + " --type fat16 --size 20971520 --label " + c.label +
                    Sector() + " 2>&1; }");
    EXPECT_EQ(f.exitCode, 2) << f.out;
    EXPECT_NE(f.out.find(said), std::string::npos) << f.out;
    // The refused format must not even create its file. All cases use the same path, so a file
    // left by one would fail the later ones too.
    EXPECT_NE(access(made.c_str(), F_OK), 0);
  }
  EXPECT_EQ(fstest::Run("fsck.fat -n " + copy).exitCode, 0);
}

TEST_P(FatVolumeTest, SecondReadDoesNotDoubleTheCounters) {
  auto disk = fattest::OpenImage(Image(), GetParam().sectorSize);
  auto p = fattest::Place(disk.get(), GetParam().fatBits);
  p->ReadSuperblock();
  p->ReadControlStructures(0, nullptr);
  // The same object reads twice, so the second pass must start its counters afresh instead of
  // adding to these values.
  const uint64_t files = p->fileCount, bytes = p->totalFileBytes, dirs = p->directoryCount;
  p->ReadControlStructures(0, nullptr);
  EXPECT_EQ(p->fileCount, files);
  EXPECT_EQ(p->totalFileBytes, bytes);
  EXPECT_EQ(p->directoryCount, dirs);
  EXPECT_EQ(bytes, 5u + 70000u + 100000u + 5000u);
}

INSTANTIATE_TEST_SUITE_P(Images, FatVolumeTest, testing::ValuesIn(kImages), [](const auto& info) {
  std::string n = info.param.name;
  // Test names may hold only letters, digits and underscores and must be unique: "fat12-512.img"
  // becomes "fat12_512". Two images that differ only after the first dot would clash.
  n = n.substr(0, n.find('.'));
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

}  // namespace
