// Detection, the whole check, the used-block bitmap and the label of ext2,
// ext3 and ext4 volumes made by mke2fs, judged by e2fsck, dumpe2fs and e2label.
#include <set>
#include <sstream>

#include "ext_test_support.h"
#include "fs/framework/fs_errors.h"

namespace {

struct Image {
  const char* name;
  const char* options;
  const char* size;
  const char* type;  // detected type, or "" when refused
  uint32_t refusal;  // code of the refusal
};

const Image kImages[] = {
    {"ext2", "-t ext2 -b 1024", "32M", "ext2", 0},
    {"ext3", "-t ext3 -b 1024", "32M", "ext3", 0},
    {"ext4", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg", "32M", "ext4", 0},
    {"ext4big", "-t ext4 -b 4096 -O ^metadata_csum,uninit_bg,64bit", "64M", "ext4", 0},
    {"ext4noflex", "-t ext4 -b 2048 -O ^metadata_csum,^flex_bg,uninit_bg", "24M", "ext4", 0},
    {"ext2meta", "-t ext2 -b 1024 -O meta_bg,^resize_inode", "32M", "ext2", 0},
    {"ext3ext", "-t ext3 -b 1024 -O extents", "16M", "ext4", 0},
    {"ext4default", "-t ext4", "16M", "ext4", resizer::kErrUnsupportedFSVersion},
};

class ExtVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fstest::ScratchDir();
    exttest::MakeTree(dir_->File("tree"));
    for (const Image& i : kImages)
      ASSERT_TRUE(exttest::MakeImage(Path(i), std::string(i.options) + " -L lab" + i.name,
                                     dir_->File("tree"), i.size))
          << i.name;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Path(const Image& i) { return dir_->File(std::string(i.name) + ".img"); }
  static fstest::ScratchDir* dir_;
};
fstest::ScratchDir* ExtVolumes::dir_ = nullptr;

// Blocks dumpe2fs lists as free, and what a backup may leave out in groups
// other than 0: backup superblocks and descriptors, reserved descriptor
// blocks, and inode bitmaps and tables (unused parts are rebuilt).
void ParseDumpe2fs(const std::string& path, std::set<uint64_t>* freeBlocks,
                   std::set<uint64_t>* backups) {
  std::istringstream lines(fstest::Run("dumpe2fs '" + path + "'").out);
  std::string line;
  // "a-b, c, d-e" into `into`.
  auto add = [&](const std::string& text, std::set<uint64_t>* into) {
    std::istringstream parts(text);
    std::string part;
    while (std::getline(parts, part, ',')) {
      const size_t first = part.find_first_of("0123456789");
      if (first == std::string::npos) continue;
      size_t used = 0;
      const uint64_t a = std::stoull(part.substr(first), &used);
      const size_t dash = first + used;
      const uint64_t b =
          dash < part.size() && part[dash] == '-' ? std::stoull(part.substr(dash + 1)) : a;
      for (uint64_t x = a; x <= b; ++x) into->insert(x);
    }
  };
  bool groupZero = true;
  while (std::getline(lines, line)) {
    if (line.rfind("Group ", 0) == 0) groupZero = line.rfind("Group 0:", 0) == 0;
    const size_t f = line.find("Free blocks: ");
    if (f != std::string::npos && line.find("  Free blocks: ") == 0)
      add(line.substr(f + 13), freeBlocks);
    if (groupZero) continue;
    for (const char* key :
         {"Backup superblock at ", "Group descriptors at ", "Group descriptor at ",
          "Reserved GDT blocks at ", "Inode bitmap at ", "Inode table at "}) {
      size_t at = line.find(key);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + std::strlen(key));
      rest = rest.substr(0, rest.find_first_of(",\n"));
      add(rest, backups);
    }
  }
}

TEST_F(ExtVolumes, DetectedCheckedCleanAndAgreeWithE2fsck) {
  for (const Image& i : kImages) {
    SCOPED_TRACE(i.name);
    fstest::RunResult d = fstest::FsProc("detect '" + Path(i) + "'");
    EXPECT_EQ(d.keys["type"], i.type);
    if (i.refusal != 0) {
      EXPECT_EQ(
          d.keys["message"],
          "Unsupported file system version: the volume uses ext4 features that are not handled "
          "(metadata_csum).");
      // A healthy volume of features the processor does not take (Debian's
      // default metadata_csum) is unsupported, not damaged.
      EXPECT_TRUE(exttest::E2fsckClean(Path(i)));
      fstest::RunResult c = fstest::FsProc("check '" + Path(i) + "'");
      EXPECT_EQ(c.exitCode, 1);
      EXPECT_EQ(c.keys["type"], i.type);
      EXPECT_EQ(c.keys["verdict"], "unsupported");
      continue;
    }
    EXPECT_TRUE(exttest::E2fsckClean(Path(i)));
    Common::Error e = exttest::FullCheck(Path(i));
    EXPECT_FALSE(e) << fstest::Text(e) << " " << (e ? e.Record()->function : "");
    fstest::RunResult c = fstest::FsProc("check '" + Path(i) + "'");
    EXPECT_EQ(c.keys["verdict"], "clean");
  }
}

TEST_F(ExtVolumes, CheckCountsMatchTheVolume) {
  const Image& i = kImages[1];
  exttest::Opened o = exttest::Open(Path(i));
  ASSERT_FALSE(o.error);
  o.processor->ReadControlStructures(0, nullptr);
  resizer::Ext2fsProcessor* p = o.Ext();
  const std::string h = fstest::Run("dumpe2fs -h '" + Path(i) + "'").out;
  auto field = [&](const std::string& name) {
    const size_t at = h.find("\n" + name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(h.substr(h.find_first_of("0123456789", at + name.size() + 2)));
  };
  EXPECT_EQ(p->freeBlocks, field("Free blocks"));
  EXPECT_EQ(p->freeInodes, field("Free inodes"));
  EXPECT_EQ(p->fileCount, 3u);        // a.txt (with its hard link), big.bin, f
  EXPECT_EQ(p->directoryCount, 4u);   // root, lost+found, sub, deeper
  EXPECT_EQ(p->typeCounters[0], 1u);  // one extra hard link
  EXPECT_EQ(p->typeCounters[1], 1u);  // one symbolic link
  EXPECT_EQ(p->journalDataBlocks, field("Total journal blocks"));
}

TEST_F(ExtVolumes, UsedBlocksAreDumpe2fsUsedBlocksLessBackups) {
  for (const Image& i : kImages) {
    if (i.refusal != 0) continue;
    SCOPED_TRACE(i.name);
    exttest::Opened o = exttest::Open(Path(i));
    ASSERT_FALSE(o.error);
    resizer::Bitmap bits;
    Common::Error e = fstest::Catch([&] {
      o.processor->ReadControlStructures(0, nullptr);
      o.processor->GetBitmap(&bits);
    });
    ASSERT_FALSE(e) << fstest::Text(e);
    std::set<uint64_t> freeBlocks, backups;
    ParseDumpe2fs(Path(i), &freeBlocks, &backups);
    ASSERT_EQ(bits.Count(), o.processor->blockCount);
    uint64_t missing = 0;
    for (uint64_t b = 0; b < bits.Count(); ++b) {
      const bool usedOnDisk = freeBlocks.count(b) == 0;
      if (bits.Get(b)) {
        EXPECT_TRUE(usedOnDisk) << "block " << b;
      } else if (usedOnDisk) {
        EXPECT_TRUE(backups.count(b) != 0) << "block " << b;
        ++missing;
      }
    }
    if (std::string(i.name) == "ext2") {
      EXPECT_GT(missing, 0u);
    }
    // The same through ov_fsproc.
    fstest::RunResult r = fstest::FsProc("bitmap '" + Path(i) + "'");
    EXPECT_EQ(r.keys["used_blocks"],
              std::to_string(resizer::CountSetBits(bits.Bytes(), 0, bits.Count())));
  }
}

TEST_F(ExtVolumes, LabelReadAndWrittenAgreesWithE2label) {
  fstest::ScratchDir scratch;
  for (const Image& i : {kImages[0], kImages[2]}) {
    SCOPED_TRACE(i.name);
    const std::string copy = scratch.File("l.img");
    fstest::Run("cp '" + Path(i) + "' '" + copy + "'");
    EXPECT_EQ(fstest::FsProc("label '" + copy + "'").keys["label"], std::string("lab") + i.name);
    // 16 bytes of UTF-8, the most the field holds, taken whole; one
    // character more is refused, not cut.
    fstest::RunResult set = fstest::FsProc("label '" + copy + "' 'Größe-daten-la'");
    EXPECT_EQ(set.keys["result"], "0x0");
    EXPECT_EQ(fstest::Run("e2label '" + copy + "'").out, "Größe-daten-la\n");
    EXPECT_EQ(fstest::FsProc("label '" + copy + "' 'Größe-daten-lan'").exitCode, 2);
    EXPECT_EQ(fstest::Run("e2label '" + copy + "'").out, "Größe-daten-la\n");
    EXPECT_TRUE(exttest::E2fsckClean(copy));
  }
}

}  // namespace
