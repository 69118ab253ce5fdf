// File listing, incremental hash and the fix-up after a filtered restore of
// ext2, ext3 and ext4 volumes made by mke2fs, judged by debugfs and e2fsck:
// listings against `debugfs ls -l`, digests after `debugfs sif` and content
// changes, and filtered images (only the kept files' blocks copied into a
// zeroed image) repaired to a clean volume with the kept files intact.
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "common/text_conversion.h"
#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

struct Volume {
  const char* name;
  const char* options;
};

const Volume kVolumes[] = {
    {"ext2", "-t ext2 -b 1024"},
    {"ext3", "-t ext3 -b 1024"},
    {"ext4", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg"},
    {"ext4big", "-t ext4 -b 4096 -O ^metadata_csum,uninit_bg,64bit"},
};

struct Entry {
  std::string path;
  uint64_t inode = 0, size = 0;
  int32_t mode = 0, uid = 0, gid = 0;
  uint32_t links = 0, type = 0;
  bool operator<(const Entry& o) const { return path < o.path; }
};

// Records every offered entry and answers from a table of paths (the rest
// get `fallback`).
class RecordingSink : public resizer::FileFilterCallback {
 public:
  int32_t OnFile(BackupFileInfo& e) override {
    Entry x;
    Common::WideToUtf8(x.path, static_cast<const char16_t*>(e.GetNameData()));
    x.inode = e.GetFileId();
    x.size = e.Size();
    x.mode = e.GetUnixPermissions();
    x.uid = e.GetUnixUser();
    x.gid = e.GetUnixGroup();
    x.links = e.GetLinkCount();
    x.type = e.GetFileType();
    entries.push_back(x);
    auto it = answers.find(x.path);
    return it != answers.end() ? it->second : fallback;
  }
  std::vector<Entry> entries;
  std::map<std::string, int32_t> answers;
  int32_t fallback = resizer::IncludeAndEnter;
};

class ExtFilteredBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string t = "'" + dir_.File("tree") + "'";
    exttest::MakeTree(dir_.File("tree"));
    fstest::Run("mkdir -p " + t + "/keep/inner " + t + "/gone && echo k2 > " + t +
                "/keep/k2 && ln " + t + "/keep/k2 " + t + "/gone/k2link && : > " + t +
                "/keep/empty && echo x > " + t + "/gone/x && echo y > " + t + "/keep/inner/y");
    fstest::WriteRandomFile(dir_.File("tree/keep/k1"), 70000, 7);
    fstest::WriteRandomFile(dir_.File("tree/gone/big"), 200000, 8);
  }
  std::string Make(const Volume& v, const std::string& size = "16M") {
    const std::string image = dir_.File(std::string(v.name) + ".img");
    EXPECT_TRUE(exttest::MakeImage(image, v.options, dir_.File("tree"), size));
    return image;
  }
  fstest::ScratchDir dir_;
};

// One request on an image; its error.
Common::Error Request(const std::string& image, bool writable, resizer::ExecuteRequest& r) {
  Common::Error error;
  std::unique_ptr<Fdisk::FileDisk> disk = Fdisk::FileDisk::Open(image, 512, writable, &error);
  if (!disk) return error;
  resizer::PartitionInformation info, out;
  info.disk = disk.get();
  info.sectorSize = 512;
  info.size = disk->GetSize();
  info.allowedTypes = resizer::kAllTypes;
  r.flags |= resizer::kDetectSource;
  r.source = &info;
  r.output = &out;
  resizer::TargetParameters target;
  if (r.target == nullptr) r.target = &target;
  return resizer::RunRequest(r);
}

// debugfs's `ls -l` of every directory below `dir`, as entries with paths.
void DebugfsTree(const std::string& image, const std::string& dir, std::set<Entry>* out) {
  std::istringstream lines(
      fstest::Run("debugfs -R 'ls -l \"" + (dir.empty() ? "/" : dir) + "\"' '" + image + "'").out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Entry e;
    std::string links, date, time, name;
    std::string mode;
    if (!(f >> e.inode >> mode >> links >> e.uid >> e.gid >> e.size)) continue;
    e.mode = static_cast<int32_t>(std::stoul(mode, nullptr, 8));
    // Devices show "major, minor" in place of the size; the tests make none.
    if (!(f >> date >> time)) continue;
    std::getline(f, name);
    name = name.substr(name.find_first_not_of(' '));
    if (name == "." || name == ".." || e.inode == 0) continue;
    if (dir.empty() && name == "lost+found") continue;
    e.path = dir + "/" + name;
    out->insert(e);
    if ((e.mode & 0xF000) == 0x4000) DebugfsTree(image, e.path, out);
  }
}

TEST_F(ExtFilteredBackup, ListingEqualsDebugfs) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string image = Make(v);
    RecordingSink sink;
    resizer::ExecuteRequest r;
    r.flags = resizer::kListFiles;
    r.listingSink = &sink;
    r.listingTag = 42;
    Common::Error e = Request(image, false, r);
    ASSERT_FALSE(e) << fstest::Text(e);
    std::set<Entry> ours(sink.entries.begin(), sink.entries.end()), theirs;
    DebugfsTree(image, "", &theirs);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.size(), sink.entries.size());  // one offer per name
    for (auto a = ours.begin(), b = theirs.begin(); a != ours.end(); ++a, ++b) {
      EXPECT_EQ(a->path, b->path);
      EXPECT_EQ(a->inode, b->inode) << a->path;
      EXPECT_EQ(a->mode, b->mode) << a->path;
      EXPECT_EQ(a->size, b->size) << a->path;
      EXPECT_EQ(a->uid, b->uid) << a->path;
      EXPECT_EQ(a->gid, b->gid) << a->path;
      EXPECT_EQ(a->type == kFileTypeDirectory, (a->mode & 0xF000) == 0x4000) << a->path;
    }
  }
}

// The kept set after the sink's answers: EnterOnly keeps a directory only
// when something below it is kept, IncludeTree keeps all below unasked.
TEST_F(ExtFilteredBackup, SinkAnswersMakeTheFilter) {
  const std::string image = Make(kVolumes[2]);
  RecordingSink sink;
  sink.fallback = resizer::Exclude;
  sink.answers = {{"/sub", resizer::EnterOnly},
                  {"/sub/deeper", resizer::EnterOnly},
                  {"/sub/deeper/f", resizer::IncludeFile},
                  {"/keep", resizer::IncludeTree},
                  {"/gone", resizer::EnterOnly},
                  {"/a.txt", resizer::EnterOnly}};
  resizer::Bitmap filter;
  Common::Error e = fstest::Catch([&] {
    exttest::Opened o = exttest::Open(image);
    ASSERT_FALSE(o.error);
    o.processor->TraverseDirectoryTree(&sink, 0, false);
    o.processor->GetFilterBitmap(&filter);
  });
  ASSERT_FALSE(e) << fstest::Text(e);
  std::map<std::string, uint64_t> inodes;
  std::set<Entry> all;
  DebugfsTree(image, "", &all);
  for (const Entry& x : all) inodes[x.path] = x.inode;
  auto kept = [&](const std::string& path) { return filter.Get(inodes.at(path) - 1); };
  EXPECT_TRUE(kept("/sub"));
  EXPECT_TRUE(kept("/sub/deeper"));
  EXPECT_TRUE(kept("/sub/deeper/f"));
  EXPECT_FALSE(kept("/sub/big.bin"));
  EXPECT_FALSE(kept("/gone"));  // entered, nothing below kept
  EXPECT_FALSE(kept("/gone/x"));
  EXPECT_FALSE(kept("/a.txt"));  // EnterOnly on a file excludes it
  EXPECT_TRUE(kept("/keep/inner/y"));
  EXPECT_TRUE(filter.Get(1));   // the root
  EXPECT_TRUE(filter.Get(7));   // the journal
  EXPECT_TRUE(filter.Get(10));  // lost+found, kept unasked
  for (const Entry& x : sink.entries) {
    EXPECT_NE(x.path.rfind("/keep/", 0), 0u) << "offered below an IncludeTree: " << x.path;
    EXPECT_NE(x.path, "/lost+found");
  }
}

TEST_F(ExtFilteredBackup, AnswerOutsideTheDecisionsCancels) {
  const std::string image = Make(kVolumes[0]);
  RecordingSink sink;
  sink.fallback = 7;
  resizer::ExecuteRequest r;
  r.flags = resizer::kListFiles;
  r.listingSink = &sink;
  EXPECT_EQ(Request(image, false, r).Code(), resizer::kErrCanceled);
}

// Digests of the previous hash run, as the request passes them on.
struct HashRun {
  resizer::Bitmap hashed, unchanged;
  std::vector<uint8_t> digests;
  Common::Error Run(const std::string& image) {
    resizer::ExecuteRequest r;
    r.flags = resizer::kIncrementalHash;
    r.hashArgs[0] = &hashed;
    r.hashArgs[1] = &digests;
    r.hashArgs[2] = &unchanged;
    return Request(image, false, r);
  }
  uint64_t UnchangedBlocks() const {
    return resizer::CountSetBits(unchanged.Bytes(), 0, unchanged.Count());
  }
};

uint64_t InodeNumber(const std::string& image, const std::string& path) {
  return std::stoull(fstest::Run("debugfs -R 'stat \"" + path + "\"' '" + image +
                                 "' | sed -n 's/^Inode: \\([0-9]*\\).*/\\1/p'")
                         .out);
}

TEST_F(ExtFilteredBackup, HashMarksOnlyChangedFiles) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string image = Make(v);
    HashRun first;
    Common::Error e = first.Run(image);
    ASSERT_FALSE(e) << fstest::Text(e);
    // Files without blocks of their own have no digest.
    EXPECT_FALSE(first.hashed.Get(InodeNumber(image, "/keep/empty") - 1));
    EXPECT_FALSE(first.hashed.Get(InodeNumber(image, "/link") - 1));
    EXPECT_TRUE(first.hashed.Get(InodeNumber(image, "/keep/k1") - 1));
    EXPECT_EQ(first.UnchangedBlocks(), 0u);

    // Same volume, only an access time changed: every digest is the same.
    exttest::Debugfs(image, "sif /keep/k1 atime 20200101\\n");
    HashRun second;
    second.hashed.Assign(first.hashed);
    second.digests = first.digests;
    ASSERT_FALSE(second.Run(image));
    EXPECT_EQ(second.digests, first.digests);
    const uint64_t all = second.UnchangedBlocks();
    EXPECT_GT(all, 0u);

    // New content in a file: only that file's digest changes.
    const uint64_t k2 = InodeNumber(image, "/sub/deeper/f");
    fstest::WriteRandomFile(dir_.File("new"), 5000, 3);
    exttest::Debugfs(image, "rm /sub/deeper/f\\nwrite " + dir_.File("new") + " /sub/deeper/f\\n");
    ASSERT_EQ(InodeNumber(image, "/sub/deeper/f"), k2);
    HashRun third;
    third.hashed.Assign(first.hashed);
    third.digests = first.digests;
    ASSERT_FALSE(third.Run(image));
    uint64_t changed = 0;
    for (uint64_t i = 0, r = 0; i < third.hashed.Count(); ++i) {
      if (!third.hashed.Get(i)) continue;
      const uint64_t at = resizer::RankedBitmap(first.hashed).Rank(0, i) * 16;
      if (std::memcmp(third.digests.data() + r * 16, first.digests.data() + at, 16) != 0) {
        EXPECT_EQ(i + 1, k2);
        ++changed;
      }
      ++r;
    }
    EXPECT_EQ(changed, 1u);
    EXPECT_LT(third.UnchangedBlocks(), all);
    EXPECT_TRUE(exttest::E2fsckClean(image));
  }
}

// With hash mode m a chunk starts at every run start and at every logical
// multiple of m inside a contiguous run.
TEST_F(ExtFilteredBackup, ChunkStartsFollowTheHashMode) {
  const std::string image = Make(kVolumes[0]);
  resizer::Bitmap hashed, unchanged, metadata, chunks;
  std::vector<uint8_t> digests;
  resizer::ExecuteRequest r;
  r.flags = resizer::kIncrementalHash;
  r.hashMode = 4;
  r.hashArgs[0] = &hashed;
  r.hashArgs[1] = &digests;
  r.hashArgs[2] = &unchanged;
  r.fsBitmapsArgs[0] = &metadata;
  r.fsBitmapsArgs[1] = &chunks;
  ASSERT_FALSE(Request(image, false, r));
  // debugfs "stat" lists the block map as "(first-last):a-b" data runs and
  // "(IND):n" style indirect blocks.
  const std::string stat = fstest::Run("debugfs -R 'stat /sub/big.bin' '" + image + "'").out;
  std::vector<uint64_t> blocks, indirect;
  const size_t list = stat.find("BLOCKS:");
  ASSERT_NE(list, std::string::npos);
  std::istringstream runs(stat.substr(list + 7));
  for (std::string run; std::getline(runs, run, ',');) {
    const size_t colon = run.find("):");
    if (colon == std::string::npos) continue;
    const std::string where = run.substr(colon + 2);
    const uint64_t first = std::stoull(where);
    const size_t dash = where.find('-');
    const uint64_t last = dash == std::string::npos ? first : std::stoull(where.substr(dash + 1));
    const bool data = std::isdigit(static_cast<unsigned char>(run[run.find('(') + 1])) != 0;
    for (uint64_t b = first; b <= last; ++b) (data ? blocks : indirect).push_back(b);
  }
  ASSERT_EQ(blocks.size(), 293u) << stat;
  ASSERT_FALSE(indirect.empty());
  for (size_t l = 0; l < blocks.size(); ++l) {
    const bool runStart = l == 0 || blocks[l] != blocks[l - 1] + 1;
    EXPECT_EQ(chunks.Get(blocks[l]), runStart || l % 4 == 0) << l;
  }
  for (uint64_t b : indirect) EXPECT_TRUE(chunks.Get(b)) << b;
  // A directory's blocks are fs metadata, a file's data blocks are not.
  EXPECT_FALSE(metadata.Get(blocks[0]));
  const uint64_t root = std::stoull(fstest::Run("debugfs -R 'blocks /' '" + image + "'").out);
  EXPECT_TRUE(metadata.Get(root));
}

// Copies the blocks set in `bitmap` from `from` into a zeroed image.
void RestoreBlocks(const std::string& from, const std::string& to, const resizer::Bitmap& bitmap,
                   uint64_t blockSize) {
  fstest::Run("rm -f '" + to + "' && truncate -s $(stat -c %s '" + from + "') '" + to + "'");
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "r+b");
  ASSERT_TRUE(in && out);
  std::vector<char> block(blockSize);
  for (uint64_t b = 0; b < bitmap.Count(); ++b) {
    if (!bitmap.Get(b)) continue;
    std::fseek(in, static_cast<long>(b * blockSize), SEEK_SET);
    std::fseek(out, static_cast<long>(b * blockSize), SEEK_SET);
    ASSERT_EQ(std::fread(block.data(), 1, blockSize, in), blockSize);
    ASSERT_EQ(std::fwrite(block.data(), 1, blockSize, out), blockSize);
  }
  std::fclose(in);
  std::fclose(out);
}

// Restores into `to` the blocks of 1024 bytes that the used-block file
// `usedFile` (what `list --out` writes) names in `from`.
void RestoreListedBlocks(const std::string& from, const std::string& usedFile,
                         const std::string& to) {
  std::string bits;
  {
    std::ifstream in(usedFile, std::ios::binary);
    bits.assign(std::istreambuf_iterator<char>(in), {});
  }
  resizer::Bitmap used;
  used.Init(bits.size() * 8);
  std::memcpy(used.Bytes(), bits.data(), bits.size());
  RestoreBlocks(from, to, used, 1024);
}

std::string Md5Of(const std::string& image, const std::string& path) {
  return fstest::Run("debugfs -R 'cat \"" + path + "\"' '" + image + "' | md5sum").out;
}

struct FilteredImage {
  resizer::Bitmap used, filter;
};

// The listing with hash of a backup that keeps `answers`, its used blocks
// and filter.
Common::Error ListForBackup(const std::string& image, RecordingSink& sink, FilteredImage* out) {
  resizer::Bitmap hashed, unchanged;
  std::vector<uint8_t> digests;
  resizer::ExecuteRequest r;
  r.flags = resizer::kListFiles | resizer::kIncrementalHash | resizer::kGetUsedBitmap;
  r.listingSink = &sink;
  r.bitmap = &out->used;
  r.filterBitmap = &out->filter;
  r.hashArgs[0] = &hashed;
  r.hashArgs[1] = &digests;
  r.hashArgs[2] = &unchanged;
  return Request(image, false, r);
}

Common::Error Fixup(const std::string& image, resizer::Bitmap* filter) {
  resizer::ExecuteRequest r;
  r.flags = resizer::kFixSourceAfterRestore;
  if (filter != nullptr) {
    r.flags |= resizer::kApplyFileFilter;
    r.filterBitmap = filter;
  }
  return Request(image, true, r);
}

TEST_F(ExtFilteredBackup, FilteredRestoreWithFixupIsClean) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string image = Make(v);
    const uint64_t blockSize = std::string(v.name) == "ext4big" ? 4096 : 1024;
    RecordingSink sink;
    sink.fallback = resizer::Exclude;
    // /gone/k2link names a kept file from a directory left out; /a.txt is
    // left out by name but its inode is kept through /sub/hard.txt, so the
    // name stays.
    sink.answers = {{"/keep", resizer::IncludeTree},
                    {"/gone", resizer::EnterOnly},
                    {"/sub", resizer::EnterOnly},
                    {"/sub/hard.txt", resizer::IncludeFile}};
    FilteredImage f;
    Common::Error e = ListForBackup(image, sink, &f);
    ASSERT_FALSE(e) << fstest::Text(e);
    const std::string restored = dir_.File("restored.img");
    RestoreBlocks(image, restored, f.used, blockSize);
    e = Fixup(restored, &f.filter);
    ASSERT_FALSE(e) << fstest::Text(e);
    EXPECT_TRUE(exttest::E2fsckClean(restored)) << fstest::Run("e2fsck -fn '" + restored + "'").out;
    for (const char* kept : {"/keep/k1", "/keep/k2", "/keep/inner/y", "/sub/hard.txt", "/a.txt"})
      EXPECT_EQ(Md5Of(restored, kept), Md5Of(image, kept)) << kept;
    for (const char* gone : {"/gone", "/sub/big.bin", "/sub/deeper", "/link"})
      EXPECT_NE(
          fstest::Run("(debugfs -R 'stat \"" + std::string(gone) + "\"' '" + restored + "' 2>&1)")
              .out.find("not found"),
          std::string::npos)
          << gone;
    EXPECT_EQ(
        fstest::Run("debugfs -R 'stat /keep/k2' '" + restored + "' | grep -o 'Links: [0-9]*'").out,
        "Links: 1\n");
  }
}

// A full image (every used block, backups thinned away) is made whole by the
// fix-up without a filter, which rewrites the superblock and descriptor
// copies.
TEST_F(ExtFilteredBackup, UnfilteredRestoreRewritesGroupHeads) {
  for (const Volume& v : kVolumes) {
    SCOPED_TRACE(v.name);
    const std::string image = Make(v, "160M");
    resizer::Bitmap used;
    resizer::ExecuteRequest r;
    r.flags = resizer::kReadSourceStructures | resizer::kGetUsedBitmap;
    r.bitmap = &used;
    ASSERT_FALSE(Request(image, false, r));
    const std::string restored = dir_.File("restored.img");
    const bool big = std::string(v.name) == "ext4big";
    RestoreBlocks(image, restored, used, big ? 4096 : 1024);
    // The first backup superblock, read by dumpe2fs, names the volume.
    const std::string primary =
        fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null | grep UUID").out;
    const std::string backup = std::string("dumpe2fs -h -o superblock=") +
                               (big ? "32768 -o blocksize=4096 '" : "8193 -o blocksize=1024 '") +
                               restored + "' 2>/dev/null | grep UUID";
    EXPECT_NE(fstest::Run(backup).out, primary);
    ASSERT_FALSE(Fixup(restored, nullptr));
    EXPECT_TRUE(exttest::E2fsckClean(restored)) << fstest::Run("e2fsck -fn '" + restored + "'").out;
    EXPECT_EQ(fstest::Run(backup).out, primary);
    EXPECT_EQ(Md5Of(restored, "/sub/big.bin"), Md5Of(image, "/sub/big.bin"));
  }
}

// A volume restored with transactions still in its journal: the fix-up
// writes them home and leaves the journal empty.
TEST_F(ExtFilteredBackup, FixupCommitsThePendingJournal) {
  const std::string image = Make(kVolumes[1], "8M");
  fstest::WriteRandomFile(dir_.File("d0"), 2048, 5);
  fstest::Run("cd '" + dir_.File("") + "' && printf 'jo\\njw -b 7000,7001 d0\\njc\\n' | " +
              "debugfs -w ext3.img >/dev/null 2>&1");
  ASSERT_EQ(fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null | grep -c needs_recovery").out,
            "1\n");
  const std::string expected = dir_.File("expected.img");
  fstest::Run("cp '" + image + "' '" + expected + "' && debugfs -w -R jr '" + expected + "'");
  RecordingSink sink;
  FilteredImage f;
  ASSERT_FALSE(ListForBackup(image, sink, &f));
  const std::string restored = dir_.File("restored.img");
  RestoreBlocks(image, restored, f.used, 1024);
  ASSERT_FALSE(Fixup(restored, &f.filter));
  EXPECT_TRUE(exttest::E2fsckClean(restored)) << fstest::Run("e2fsck -fn '" + restored + "'").out;
  EXPECT_EQ(fstest::Run("dumpe2fs -h '" + restored + "' 2>/dev/null | grep -c needs_recovery").out,
            "0\n");
  EXPECT_EQ(fstest::Sha256(restored, 7000 * 1024, 2048),
            fstest::Sha256(expected, 7000 * 1024, 2048));
  EXPECT_EQ(Md5Of(restored, "/keep/k1"), Md5Of(image, "/keep/k1"));
}

// The sub-commands reach the same operations.
TEST_F(ExtFilteredBackup, OvFsprocListHashFixup) {
  const std::string image = Make(kVolumes[2]);
  fstest::Run("printf '/keep\\n' > '" + dir_.File("select") + "'");
  fstest::RunResult list =
      fstest::FsProc("list '" + image + "' --select '" + dir_.File("select") + "' --out '" +
                     dir_.File("used") + "' --filter-out '" + dir_.File("filter") + "'");
  ASSERT_EQ(list.keys["result"], "0x0") << list.out;
  EXPECT_NE(list.out.find("path=/keep size="), std::string::npos);
  EXPECT_EQ(list.out.find("path=/keep/k1"), std::string::npos);  // kept unasked
  fstest::RunResult hash =
      fstest::FsProc("hash '" + image + "' --out '" + dir_.File("digests") + "'");
  ASSERT_EQ(hash.keys["result"], "0x0");
  exttest::Debugfs(image, "sif /keep/k1 atime 20200101\\n");
  hash = fstest::FsProc("hash '" + image + "' --previous '" + dir_.File("digests") + "'");
  ASSERT_EQ(hash.keys["result"], "0x0");
  EXPECT_EQ(hash.out.find("changed_inode="), std::string::npos) << hash.out;
  // The filtered image restored by hand, then fixed through ov_fsproc.
  const std::string restored = dir_.File("restored.img");
  RestoreListedBlocks(image, dir_.File("used"), restored);
  fstest::RunResult fix =
      fstest::FsProc("fixup '" + restored + "' --keep '" + dir_.File("filter") + "'");
  ASSERT_EQ(fix.keys["result"], "0x0") << fix.out;
  EXPECT_TRUE(exttest::E2fsckClean(restored));
  EXPECT_EQ(Md5Of(restored, "/keep/k1"), Md5Of(image, "/keep/k1"));
}

// The multiple-mount protection block belongs to no file: the filtered
// image's used blocks carry it, and the fix-up that rebuilds the block maps
// from the kept files keeps it marked in use. Both the whole restore of a
// filtered backup and the fix-up of the volume as it stands (nothing left
// out) end clean.
TEST_F(ExtFilteredBackup, MultipleMountProtectionBlockOutlivesTheRestore) {
  const Volume mmp{"ext4mmp", "-t ext4 -b 1024 -O ^metadata_csum,mmp"};
  const std::string image = Make(mmp);
  fstest::RunResult list = fstest::FsProc("list '" + image + "' --out '" + dir_.File("used") +
                                          "' --filter-out '" + dir_.File("filter") + "'");
  ASSERT_EQ(list.keys["result"], "0x0") << list.out;
  const std::string restored = dir_.File("restored.img");
  RestoreListedBlocks(image, dir_.File("used"), restored);
  const std::string inPlace = dir_.File("in-place.img");
  fstest::Run("cp '" + image + "' '" + inPlace + "'");
  for (const std::string& volume : {restored, inPlace}) {
    SCOPED_TRACE(volume);
    fstest::RunResult fix =
        fstest::FsProc("fixup '" + volume + "' --keep '" + dir_.File("filter") + "'");
    EXPECT_EQ(fix.keys["result"], "0x0") << fix.out;
    EXPECT_TRUE(exttest::E2fsckClean(volume))
        << fstest::Run("e2fsck -fn '" + volume + "' 2>&1").out;
  }
}

// The filter is read from a stored file, and one that no listing makes
// must not pass for one: a filter that leaves out the reserved inodes (the
// journal among them). The filtered copy (to a new file and onto an
// existing one) and the fix-up either refuse it before their first write,
// or keep what the volume needs; a success whose volume e2fsck reports is
// neither.
TEST_F(ExtFilteredBackup, FiltersNoListingMakes) {
  const struct {
    const char* what;
    std::vector<uint64_t> leftOut;  // inode numbers
  } cases[] = {
      // 1, the bad-block list, and 2, the root, kept.
      {"reserved inodes 3 to 10", {3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Volume& v : kVolumes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.what);
      const std::string image = Make(v);
      const std::string filter = dir_.File("filter");
      ASSERT_EQ(fstest::FsProc("list '" + image + "' --filter-out '" + filter + "'").keys["result"],
                "0x0");
      std::string bits;
      {
        std::ifstream in(filter, std::ios::binary);
        bits.assign(std::istreambuf_iterator<char>(in), {});
      }
      for (uint64_t inode : c.leftOut) {
        ASSERT_LT((inode - 1) / 8, bits.size());
        // Bit i is inode i + 1.
        bits[(inode - 1) / 8] =
            static_cast<char>(bits[(inode - 1) / 8] & ~(1 << ((inode - 1) % 8)));
      }
      std::ofstream(filter, std::ios::binary | std::ios::trunc) << bits;

      const std::string copy = dir_.File("copy.img");
      fstest::Run("rm -f '" + copy + "'");
      fstest::RunResult copied =
          fstest::FsProc("copy '" + image + "' '" + copy + "' --keep '" + filter + "'");
      if (copied.keys["result"] == "0x0") {
        EXPECT_TRUE(exttest::E2fsckClean(copy))
            << fstest::Run("e2fsck -fn '" + copy + "' 2>&1").out;
      } else {
        EXPECT_NE(fstest::Run("test -e '" + copy + "'").exitCode, 0);
      }
      const std::string existing = dir_.File("existing.img");
      fstest::WriteRandomFile(existing, fstest::FileBytes(image), 9);
      const std::string was = fstest::Sha256(existing, 0, fstest::FileBytes(existing));
      fstest::RunResult onto =
          fstest::FsProc("copy '" + image + "' '" + existing + "' --keep '" + filter + "'");
      if (onto.keys["result"] == "0x0") {
        EXPECT_TRUE(exttest::E2fsckClean(existing));
      } else {
        EXPECT_EQ(fstest::Sha256(existing, 0, fstest::FileBytes(existing)), was) << onto.out;
      }
      const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
      fstest::RunResult fixed = fstest::FsProc("fixup '" + image + "' --keep '" + filter + "'");
      if (fixed.keys["result"] == "0x0") {
        EXPECT_TRUE(exttest::E2fsckClean(image))
            << fstest::Run("e2fsck -fn '" + image + "' 2>&1").out;
      } else {
        EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
      }
    }
  }
}

// Damage the filter does not explain refuses the fix-up before its first
// write: a kept file whose only entry is gone (its inode still linked, so
// the links its lost entries held would take away its last one), a kept
// directory whose name or parent is an inode the filter left out (its name
// or ".." would be cleared, leaving it unconnected), and the superblock and
// descriptor rules of the whole check. Nothing is written before the last
// refusal: not the transactions left in the journal, nor the entries of a
// file the filter leaves out (one made after the listing).
TEST_F(ExtFilteredBackup, FixupRefusesDamageBeforeItWrites) {
  // Inode 200 is free on these volumes; IMG is the image.
  const char* kParentOfInner =
      "b=$(debugfs -R 'bmap /keep/inner 0' IMG 2>/dev/null) && printf '\\310\\0\\0\\0' | "
      "dd of=IMG bs=1 seek=$((b * 1024 + 12)) conv=notrunc status=none";
  // lost+found's "." spanning its first block, hiding its "..": the
  // parent's count is one higher than its entries, as a lost entry leaves it.
  const char* kDotSpansItsBlock =
      "b=$(debugfs -R 'bmap /lost+found 0' IMG 2>/dev/null) && printf '\\0\\4' | "
      "dd of=IMG bs=1 seek=$((b * 1024 + 4)) conv=notrunc status=none";
  const struct {
    const char* what;
    const char* commands;
    uint32_t code;
    const char* shell = nullptr;  // run after the commands
    const Volume* volume = &kVolumes[1];
  } cases[] = {
      {"kept file without entries", "unlink /keep/k1", resizer::kErrInconsistentLinkCount},
      {"kept file without entries, transactions in the journal",
       "unlink /keep/k1\\njo\\njw -b 7000,7001 /dev/zero\\njc", resizer::kErrInconsistentLinkCount},
      {"kept file without entries, a file the filter leaves out",
       "write /dev/null extra\\nunlink /keep/k1", resizer::kErrInconsistentLinkCount},
      {"kept directory named by an entry of a free inode",
       "unlink /keep/inner\\nln <200> /keep/inner", resizer::kErrCorruptDirectory},
      {"kept directory whose parent is a free inode", "", resizer::kErrCorruptDirectory,
       kParentOfInner},
      // Found by the sweep (ext4 1730): the fix-up took the missing ".." for
      // a lost entry and lowered the parent's links with success.
      {"kept directory whose \".\" hides its \"..\"", "", resizer::kErrCorruptDirectory,
       kDotSpansItsBlock},
      // One link marks a directory of more than 65000 under dir_nlink.
      {"kept directory of few links marked as one of too many", "sif /keep/inner links_count 1",
       resizer::kErrInconsistentLinkCount, nullptr, &kVolumes[2]},
      {"descriptor size not a power of two", "ssv desc_size 48", resizer::kErrInvalidFileSystem},
      {"group marked uninitialised without checksums", "set_bg 0 flags 2",
       resizer::kErrCorruptGroupDescriptor},
      {"project quota inode among the reserved inodes", "ssv prj_quota_inum 5",
       resizer::kErrCorruptInode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Make(*c.volume);
    fstest::RunResult list =
        fstest::FsProc("list '" + image + "' --filter-out '" + dir_.File("filter") + "'");
    ASSERT_EQ(list.keys["result"], "0x0") << list.out;
    exttest::Debugfs(image, std::string(c.commands) + "\\n");
    if (c.shell != nullptr) {
      std::string command = c.shell;
      for (size_t at; (at = command.find("IMG")) != std::string::npos;)
        command.replace(at, 3, "'" + image + "'");
      fstest::Run(command);
    }
    EXPECT_FALSE(exttest::E2fsckClean(image) &&
                 fstest::Run("e2fsck -fn '" + image + "' 2>&1").out.find("? no") ==
                     std::string::npos);
    const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
    fstest::RunResult fix =
        fstest::FsProc("fixup '" + image + "' --keep '" + dir_.File("filter") + "'");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", c.code);
    EXPECT_EQ(fix.keys["result"], hex) << fix.out;
    EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
  }
}

}  // namespace

namespace {

// Damage that the listing and the hash meet ends them with its error, and
// nothing is written.
TEST_F(ExtFilteredBackup, DamageEndsListingAndHash) {
  struct Damage {
    const char* what;
    std::string (*apply)(const std::string& image);
    uint32_t code;
  };
  const Damage damages[] = {
      {"'..' naming another directory",
       [](const std::string& image) {
         const uint64_t block =
             std::stoull(fstest::Run("debugfs -R 'blocks /sub/deeper' '" + image + "'").out);
         // The ".." entry's inode field is at byte 12 of the first block.
         return "printf '\\x02\\x00\\x00\\x00' | dd of='" + image +
                "' bs=1 conv=notrunc status=none seek=" + std::to_string(block * 1024 + 12);
       },
       resizer::kErrCorruptDirectory},
      {"a block owned by two files",
       [](const std::string& image) {
         const std::string block =
             fstest::Run("debugfs -R 'blocks /keep/inner/y' '" + image + "'").out;
         return "debugfs -w -R 'sif /keep/k2 block[0] " + block.substr(0, block.find(' ')) + "' '" +
                image + "'";
       },
       resizer::kErrInvalidBlockList},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    const std::string image = Make(kVolumes[0]);
    fstest::Run(d.apply(image));
    const std::string before = fstest::Sha256(image, 0, 16 << 20);
    RecordingSink sink;
    resizer::ExecuteRequest list;
    list.flags = resizer::kListFiles;
    list.listingSink = &sink;
    EXPECT_EQ(Request(image, false, list).Code(), d.code);
    HashRun hash;
    Common::Error e = hash.Run(image);
    if (d.code == resizer::kErrInvalidBlockList) {
      EXPECT_EQ(e.Code(), d.code);
    }
    EXPECT_EQ(fstest::Sha256(image, 0, 16 << 20), before);
  }
}

}  // namespace
