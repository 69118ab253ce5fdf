// Directory damage that fsck.fat names, made on volumes written by mkfs.fat
// and mtools and patched at a named byte: the whole check refuses it, and so
// do a copy into another image and a copy onto itself at the same size,
// neither writing a byte. Sound volumes made the same way (as made, a file
// deleted in the middle of a directory, a label entry in a folder) are
// checked clean and copied into volumes fsck.fat accepts. The kinds: an
// entry zeroed in the middle of a directory (the kernel and fsck.fat read on
// past it; a reader that stopped there would drop every later entry), a
// label entry that claims data, a second label entry in the root, a file's
// entry with a long name that gained the label bit (the entry read as a
// label, the name as its own), an entry of all ones, long-name entries with
// their type byte or cluster field set, a FAT32 ".." that names the root by
// its cluster number, and short names holding a character the format
// forbids (with their sound twins: 0x05 first, bytes from 0x80 up, a "~1"
// name, a label with a character only labels may hold), and labels with
// bytes from 0x80 up in the root's entry (refused) or in the boot sector
// alone (taken).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/byte_order.h"
#include "fs/fat/fat_fixtures.h"
#include "fs/framework/damaged_volume.h"

namespace {

const char kTools[] = "PATH=$PATH:/usr/sbin:/sbin; export MTOOLS_SKIP_CHECK=1; ";

// The volume on which a copy once lost files: 40 files with long names in
// /d of a FAT16 volume of 4-sector clusters.
std::string LostFilesImage() {
  const std::string path = fattest::FixtureDir() + "/lost-files16.img";
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  fstest::Run(std::string(kTools) + "set -e; d=$(mktemp -d); truncate -s 16M '" + tmp +
              "'; mkfs.fat -F 16 -s 4 '" + tmp + "' >/dev/null; mmd -i '" + tmp +
              "' ::/d; for i in $(seq 40); do printf 'content %d\\n' $i > $d/x; mcopy -i '" + tmp +
              "' $d/x \"::/d/a_rather_long_file_name_$i.txt\"; done; rm -rf $d; mv '" + tmp +
              "' '" + path + "'");
  return path;
}

// A labelled volume with /d and /d/sub: short and long names in /d and the
// root, and an empty file between the others of /d.
std::string DirsImage(int bits) {
  const std::string path = fattest::FixtureDir() + "/dirs" + std::to_string(bits) + ".img";
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string m = "mcopy -i '" + tmp + "' ";
  fstest::Run(std::string(kTools) + "set -e; d=$(mktemp -d); truncate -s " +
              (bits == 32 ? "40M" : "4M") + " '" + tmp + "'; mkfs.fat -F " + std::to_string(bits) +
              " -n DIRS '" + tmp + "' >/dev/null; mmd -i '" + tmp +
              "' ::/d ::/d/sub; : > $d/empty; for i in $(seq 6); do printf 'content %d\\n' $i "
              "> $d/x; [ $i = 4 ] && " +
              m + "$d/empty ::/d/EMPTY.TXT; " + m + "$d/x ::/d/F$i.TXT; " + m +
              "$d/x \"::/d/a long name $i.txt\"; " + m + "$d/x ::/R$i.TXT; done; " + m +
              "$d/x \"::/root long name.txt\"; rm -rf $d; mv '" + tmp + "' '" + path + "'");
  return path;
}

// The volume of the short-name kinds: /t5 holds 02513 (a legal short name
// with no long name, so a byte of it can change alone) and a long name
// stored under "ALONGN~1.TXT"; the volume is labelled.
std::string ShortNamesImage() {
  const std::string path = fattest::FixtureDir() + "/short-names16.img";
  if (fattest::Exists(path)) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  fstest::Run(std::string(kTools) + "set -e; d=$(mktemp -d); truncate -s 16M '" + tmp +
              "'; mkfs.fat -F 16 -s 4 -n SHORTNAMES '" + tmp + "' >/dev/null; mmd -i '" + tmp +
              "' ::/t5; printf 'content\\n' > $d/02513; mcopy -i '" + tmp +
              "' $d/02513 ::/t5/; mcopy -i '" + tmp +
              "' $d/02513 \"::/t5/a long name.txt\"; rm -rf $d; mv '" + tmp + "' '" + path + "'");
  return path;
}

// A private copy of an image with the test's own byte-level view of it.
class Image {
 public:
  Image(const std::string& from, const std::string& path) : path_(path) {
    fstest::Run("cp --sparse=always '" + from + "' '" + path + "'");
  }
  const std::string& Path() const { return path_; }
  std::vector<uint8_t> Bytes() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> b(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  }
  // The offset of the first occurrence of `what` at or after `from`.
  uint64_t Find(const std::vector<uint8_t>& what, uint64_t from = 0) const {
    const std::vector<uint8_t> b = Bytes();
    const void* hit = from < b.size()
                          ? memmem(b.data() + from, b.size() - from, what.data(), what.size())
                          : nullptr;
    EXPECT_NE(hit, nullptr) << "not in the image";
    return hit == nullptr ? 0 : static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - b.data());
  }
  uint64_t FindText(const std::string& text, uint64_t from = 0) const {
    return Find(std::vector<uint8_t>(text.begin(), text.end()), from);
  }
  // The directory entry of `name` (8.3, blank-padded, with its attribute).
  uint64_t Entry(const std::string& name11, uint8_t attribute) const {
    std::vector<uint8_t> key(name11.begin(), name11.end());
    key.push_back(attribute);
    return Find(key);
  }
  // The long-name entry whose 13 units begin with `text`.
  uint64_t LongNameEntry(const std::string& text) const {
    static const int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const std::vector<uint8_t> b = Bytes();
    for (uint64_t at = 0; at + 32 <= b.size(); at += 32) {
      if (b[at + 11] != 0x0F) continue;
      std::string units;
      for (int u : kUnits) units.push_back(static_cast<char>(b[at + u]));
      if (units.compare(0, text.size(), text) == 0) return at;
    }
    ADD_FAILURE() << "no long-name entry for " << text;
    return 0;
  }
  // The first free slot of the directory whose "." entry is at `dot`.
  uint64_t FreeSlotAfter(uint64_t dot) const {
    const std::vector<uint8_t> b = Bytes();
    uint64_t at = dot;
    while (b[at] != 0) at += 32;
    return at;
  }
  void Patch(uint64_t offset, const std::vector<uint8_t>& bytes) const {
    fstest::Patch(path_, offset, bytes);
  }
  // Runs an mtools command on the image: mdel, mtype ... with `args`.
  void Mtools(const std::string& tool, const std::string& args) const {
    ASSERT_EQ(fstest::Run(std::string(kTools) + tool + " -i '" + path_ + "' " + args).exitCode, 0)
        << tool << " " << args;
  }

 private:
  std::string path_;
};

int FsckFat(const std::string& image) {
  return fstest::Run(std::string(kTools) + "fsck.fat -n '" + image + "'").exitCode;
}

// The check calls `image` clean, its copy into a new image passes fsck.fat,
// and so does the image after its copy onto itself.
void ExpectAccepted(const std::string& image, const fstest::ScratchDir& dir) {
  EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
  const std::string dst = dir.File("accepted-copy.img");
  fstest::RunResult copy = fstest::FsProc("copy " + image + " " + dst);
  EXPECT_EQ(copy.keys["result"], "0x0") << copy.keys["message"];
  EXPECT_EQ(FsckFat(dst), 0);
  fstest::RunResult itself = fstest::FsProc("copy " + image + " " + image);
  EXPECT_EQ(itself.keys["result"], "0x0") << itself.keys["message"];
  EXPECT_EQ(FsckFat(image), 0);
}

const char kCorruptDirectoryText[] = "Directory is corrupted.";

struct Kind {
  const char* name;
  std::function<std::string()> base;
  std::function<void(const Image&)> damage;
  // fsck.fat -n's exit code: 1 where it names damage.
  int fsckExit;
  bool refused;  // else the volume is sound: checked clean and copied
  // Run on the image after the refusals, when given.
  std::function<void(const Image&)> after = nullptr;
  const char* message = kCorruptDirectoryText;  // of a refusal
};

std::function<std::string()> Dirs(int bits) {
  return [bits] { return DirsImage(bits); };
}

void AsMade(const Image&) {}

// The 10th file's short entry in that volume, whose first byte is zeroed.
constexpr uint64_t kTenthEntry = 52512;

void SlotAfterF1(const Image& v, const std::vector<uint8_t>& entry) {
  v.Patch(v.FreeSlotAfter(v.Entry("F1      TXT", 0x20)), entry);
}

std::vector<uint8_t> LabelEntry(uint32_t size) {
  std::vector<uint8_t> e = {'L', 'A', 'B', 'E', 'L', ' ', ' ', ' ', ' ', ' ', ' ', 0x08};
  e.resize(32);
  Common::StoreLe32(e.data() + 28, size);
  return e;
}

// An empty file with a long name made in `folder` ("::/" or "::/d/"), whose
// short entry then gains the label bit with three others (attribute 0x2F,
// as a sweep damaged one).
void LongNamedEmptyFileBecomesLabel(const Image& v, const std::string& folder) {
  const std::string empty = v.Path() + ".empty";
  ASSERT_EQ(fstest::Run(": > '" + empty + "'").exitCode, 0);
  v.Mtools("mcopy", "'" + empty + "' '" + folder + "an empty long name.txt'");
  v.Patch(v.Entry("ANEMPT~1TXT", 0x20) + 11, {0x2F});
}

void DeleteRootLabel(const Image& v) {
  v.Patch(v.Entry("DIRS       ", 0x08), {0xE5});
}

std::string FatLabel(const Image& v) {
  return fstest::Run(std::string(kTools) + "fatlabel '" + v.Path() + "'").out;
}

const Kind kKinds[] = {
    {"LostFilesVolumeAsMade", LostFilesImage, AsMade, 0, false},
    {"ZeroedShortEntryInTheMiddle", LostFilesImage,
     [](const Image& v) {
       ASSERT_EQ(v.Bytes()[kTenthEntry + 11], 0x20);  // the short entry's attribute
       v.Patch(kTenthEntry, {0});
     },
     1, true,
     // Nothing after the zeroed entry is lost: with its first byte back, the
     // volume is whole and every later file reads back through mtools.
     [](const Image& v) {
       v.Patch(kTenthEntry, {'A'});
       EXPECT_EQ(FsckFat(v.Path()), 0);
       for (int i = 11; i <= 40; ++i) {
         const fstest::RunResult r =
             fstest::Run(std::string(kTools) + "mtype -i '" + v.Path() +
                         "' ::/d/a_rather_long_file_name_" + std::to_string(i) + ".txt");
         EXPECT_EQ(r.out, "content " + std::to_string(i) + "\n");
       }
     }},
    // Deleted, the same file leaves a free slot in the middle.
    {"DeletedFileInTheMiddle", LostFilesImage,
     [](const Image& v) { v.Mtools("mdel", "::/d/a_rather_long_file_name_10.txt"); }, 0, false},
    {"Fat12AsMade", Dirs(12), AsMade, 0, false},
    {"Fat32AsMade", Dirs(32), AsMade, 0, false},
    {"ZeroedShortEntryInTheRoot", Dirs(32),
     [](const Image& v) { v.Patch(v.Entry("R2      TXT", 0x20), {0}); }, 1, true},
    // fsck.fat finds nothing to name when the zeroed entry held no data: the
    // check still refuses, as no driver writes an end marker before entries
    // in use.
    {"ZeroedEntryOfAnEmptyFile", Dirs(12),
     [](const Image& v) { v.Patch(v.Entry("EMPTY   TXT", 0x20), {0}); }, 0, true},
    {"LabelWithASizeInAFolder", Dirs(12),
     [](const Image& v) { SlotAfterF1(v, LabelEntry(0xFFFFFFFF)); }, 1, true},
    {"LabelInAFolder", Dirs(12), [](const Image& v) { SlotAfterF1(v, LabelEntry(0)); }, 0, false},
    // A second label entry in the root: fsck.fat, fatlabel and blkid read
    // the first as the label (the kernel hides both), and a copy that took
    // the last relabelled the volume.
    {"SecondLabelEntryInTheRoot", Dirs(12),
     [](const Image& v) { v.Patch(v.FreeSlotAfter(v.Entry("DIRS       ", 0x08)), LabelEntry(0)); },
     0, false, [](const Image& v) { EXPECT_EQ(FatLabel(v), "DIRS\n"); }},
    // fsck.fat takes a file with the label bit for a file; the kernel hides
    // it, and a copy that kept it as a label would keep its old cluster
    // number over the new layout.
    {"LabelBitOnAFile", Dirs(12),
     [](const Image& v) { v.Patch(v.Entry("F3      TXT", 0x20) + 11, {0x28}); }, 0, true},
    // A sound long name before an entry with the label bit: the kernel
    // hides both (it mounts and reads every other file), and fsck.fat takes
    // the entry for the volume's label ("There is no label in boot sector,
    // but there is volume label") and says nothing of the name. Copies
    // drop the name, which names no file, and keep the label.
    {"LabelBitOnALongNamedEmptyFileInTheRoot", Dirs(12),
     [](const Image& v) {
       DeleteRootLabel(v);
       LongNamedEmptyFileBecomesLabel(v, "::/");
     },
     1, false, [](const Image& v) { EXPECT_EQ(FatLabel(v), "ANEMPT~1TXT\n"); }},
    // Beside the root's label entry it is a second one, of which the first
    // is the label.
    {"LabelBitOnALongNamedEmptyFileBesideTheLabel", Dirs(32),
     [](const Image& v) { LongNamedEmptyFileBecomesLabel(v, "::/"); }, 0, false,
     [](const Image& v) { EXPECT_EQ(FatLabel(v), "DIRS\n"); }},
    {"LabelBitOnALongNamedEmptyFileInAFolder", Dirs(12),
     [](const Image& v) { LongNamedEmptyFileBecomesLabel(v, "::/d/"); }, 0, false},
    // The name's checksum no longer its entry's: fsck.fat names it.
    {"LabelBitAfterALongNameWithAWrongChecksum", Dirs(12),
     [](const Image& v) {
       DeleteRootLabel(v);
       LongNamedEmptyFileBecomesLabel(v, "::/");
       v.Patch(v.LongNameEntry("an empty long") + 13, {0x00});
     },
     1, true},
    {"EntryOfAllOnes", Dirs(12),
     [](const Image& v) { SlotAfterF1(v, std::vector<uint8_t>(32, 0xFF)); }, 1, true},
    {"LongNameTypeByteSet", Dirs(12),
     [](const Image& v) { v.Patch(v.LongNameEntry("a long name 3") + 12, {0x20}); }, 1, true},
    {"LongNameClusterSet", Dirs(12),
     [](const Image& v) { v.Patch(v.LongNameEntry("a long name 5") + 26, {5}); }, 1, true},
    {"LongNameTypeByteSetInTheRoot", Dirs(32),
     [](const Image& v) { v.Patch(v.LongNameEntry("root long nam") + 12, {1}); }, 1, true},
    // mmd made /d first: the first ".." on the volume is its own, which
    // names the root by 0.
    {"DotDotNamesTheRootByItsCluster", Dirs(32),
     [](const Image& v) {
       const uint64_t dotdot = v.FindText("..         \x10");
       ASSERT_EQ(v.Bytes()[dotdot + 26], 0);
       v.Patch(dotdot + 26, {2});
     },
     1, true},
};

// The short entry of 02513 in that volume.
uint64_t Entry02513(const Image& v) {
  return v.Entry("02513      ", 0x20);
}

// Byte `at` of 02513's short name becomes `value`.
std::function<void(const Image&)> NameByte(int at, uint8_t value) {
  return [at, value](const Image& v) { v.Patch(Entry02513(v) + at, {value}); };
}

// The label, in the root's label entry and the boot sector alike (fsck.fat
// names a difference between the two), becomes `label11`.
void Relabel(const Image& v, const std::string& label11) {
  const std::vector<uint8_t> bytes(label11.begin(), label11.end());
  v.Patch(v.Entry("SHORTNAMES ", 0x08), bytes);
  v.Patch(43, bytes);  // the FAT16 boot sector's label field
}

// Short names: fsck.fat names a character the format forbids ("Bad short
// file name") in any of the 11 bytes: control characters, "*./:<>?\| and
// 0x7F, and a blank first; it lets lower case, +,;=[] and bytes from 0x80
// up pass, and 0x05 first, which stands for 0xE5. A label follows a rule of
// its own, which lets 0x7F pass.
const Kind kShortNameKinds[] = {
    {"ShortNamesAsMade", ShortNamesImage, AsMade, 0, false},
    {"BarInShortName", ShortNamesImage, NameByte(1, '|'), 1, true},
    {"ControlCharacterInShortName", ShortNamesImage, NameByte(2, 0x01), 1, true},
    {"DeleteCharacterInShortName", ShortNamesImage, NameByte(3, 0x7F), 1, true},
    {"DotInShortName", ShortNamesImage, NameByte(1, '.'), 1, true},
    {"AsteriskInExtension", ShortNamesImage, NameByte(8, '*'), 1, true},
    {"BlankFirstInShortName", ShortNamesImage, NameByte(0, ' '), 1, true},
    {"QuestionMarkInAFolderName", ShortNamesImage,
     [](const Image& v) { v.Patch(v.Entry("T5         ", 0x10) + 1, {'?'}); }, 1, true},
    {"KanjiLeadByteStoredAs05", ShortNamesImage, NameByte(0, 0x05), 0, false},
    {"HighByteInShortName", ShortNamesImage, NameByte(1, 0x8E), 0, false},
    {"LowerCaseInShortName", ShortNamesImage, NameByte(1, 'a'), 0, false},
    {"PlusAndBracketInShortName", ShortNamesImage,
     [](const Image& v) {
       v.Patch(Entry02513(v) + 1, {'+', '['});
     },
     0, false},
    // Two entries of one short name in a folder (fsck.fat: "Duplicate
    // directory entry"): every copy carried both.
    {"DuplicateShortNameInTheRoot", Dirs(12),
     [](const Image& v) {
       v.Patch(v.Entry("R2      TXT", 0x20), {'R', '1'});
     },
     1, true},
    {"DuplicateShortNameInAFolder", Dirs(32),
     [](const Image& v) {
       v.Patch(v.Entry("F3      TXT", 0x20), {'F', '2'});
     },
     1, true},
    {"LabelWithLowerCaseAndDelete", ShortNamesImage,
     [](const Image& v) { Relabel(v, "Short\x7FNames"); }, 0, false},
    // fsck.fat removes a root label it calls invalid; a copy carried it.
    {"LabelWithAControlCharacter", ShortNamesImage,
     [](const Image& v) { Relabel(v, "SHORT\x01NAMES"); }, 1, true},
    {"LabelWithADot", ShortNamesImage, [](const Image& v) { Relabel(v, "SHORT.NAMES"); }, 1, true},
    // Bytes from 0x80 up: a label's characters outside ASCII in an OEM code
    // page (850 here: "CAFÉ éTÕ"), as other systems write them. fsck.fat
    // calls every such byte invalid in the root's label entry and removes
    // the label (with code page 437 too), so the check refuses that. In the
    // boot sector's field alone it is a label unlike the entry's (or, with
    // no entry, one fsck.fat removes from the boot sector), and the kernel
    // mounts and reads the volume whole: taken, and the copies carry the
    // entry's label in both places.
    {"LabelWithBytesFromCodePage850", ShortNamesImage,
     [](const Image& v) { Relabel(v, std::string("CAF\x90 \x82T\xE5   ", 11)); }, 1, true},
    {"BootSectorLabelWithBytesFromCodePage850", ShortNamesImage,
     [](const Image& v) {
       v.Patch(43, {'C', 'A', 'F', 0x90, ' ', 0x82, 'T', 0xE5});
     },
     1, false},
    {"BootSectorLabelWithBytesFromCodePage850AndNoEntry", ShortNamesImage,
     [](const Image& v) {
       v.Patch(v.Entry("SHORTNAMES ", 0x08), {0xE5});
       v.Patch(43, {'C', 'A', 'F', 0x90, ' ', 0x82, 'T', 0xE5});
     },
     1, false},
};

// The byte offset of FAT copy `copy` in a volume of 512-byte sectors.
uint64_t FatCopy(const Image& v, uint64_t copy) {
  const std::vector<uint8_t> b = v.Bytes();
  const uint32_t fatSectors =
      Common::LoadLe16(&b[22]) != 0 ? Common::LoadLe16(&b[22]) : Common::LoadLe32(&b[36]);
  return (Common::LoadLe16(&b[14]) + copy * fatSectors) * 512;
}

// FAT32's flags word in the boot sector and its backup in sector 6.
void Fat32Flags(const Image& v, uint8_t flags) {
  v.Patch(40, {flags});
  v.Patch(6 * 512 + 40, {flags});
}

const char kCorruptFATText[] = "FAT is corrupted.";

// Bytes at `offset` of both copies of the table.
void InBothCopies(const Image& v, uint64_t offset, const std::vector<uint8_t>& bytes) {
  for (uint64_t copy : {0, 1}) v.Patch(FatCopy(v, copy) + offset, bytes);
}

// The copies of the table: fsck.fat compares them byte for byte over the
// entries of the volume's clusters and the two reserved ones before them
// ("FATs differ"), the kernel reads the first whatever FAT32's mirroring
// flag says (a copy that mended the second from the first would have
// passed the difference on as success).
const Kind kTableKinds[] = {
    {"Fat16SecondCopyFreesAFoldersCluster", LostFilesImage,
     [](const Image& v) {
       v.Patch(FatCopy(v, 1) + 2 * 2, {0, 0});
     },
     1, true, nullptr, kCorruptFATText},
    {"Fat12SecondCopysMediaEntryDiffers", Dirs(12),
     [](const Image& v) { v.Patch(FatCopy(v, 1), {0xF0}); }, 1, true, nullptr, kCorruptFATText},
    {"Fat32SecondCopyDiffersWithMirroringOff", Dirs(32),
     [](const Image& v) {
       Fat32Flags(v, 0x80);
       v.Patch(FatCopy(v, 1) + 4 * 1000, {0xFF, 0xFF, 0xFF, 0x0F});
     },
     1, true, nullptr, kCorruptFATText},
    {"Fat32MirroringOff", Dirs(32), [](const Image& v) { Fat32Flags(v, 0x80); }, 0, false},
    // The first entry of both copies with a bit above the media byte clear,
    // or a media byte below 0xF0: fsck.fat gives up on both tables. A media
    // byte unlike the boot sector's, and FAT32's top four bits, it lets
    // pass.
    {"Fat12FirstEntryHighBitsClear", Dirs(12), [](const Image& v) { InBothCopies(v, 1, {0xF7}); },
     1, true, nullptr, kCorruptFATText},
    {"Fat16FirstEntryHighByteClear", LostFilesImage,
     [](const Image& v) { InBothCopies(v, 1, {0x7F}); }, 1, true, nullptr, kCorruptFATText},
    {"Fat32FirstEntryBitClear", Dirs(32), [](const Image& v) { InBothCopies(v, 3, {0x07}); }, 1,
     true, nullptr, kCorruptFATText},
    {"Fat12FirstEntryMediaBelowF0", Dirs(12), [](const Image& v) { InBothCopies(v, 0, {0xE8}); }, 1,
     true, nullptr, kCorruptFATText},
    {"Fat32FirstEntryMediaBelowF0", Dirs(32), [](const Image& v) { InBothCopies(v, 0, {0x78}); }, 1,
     true, nullptr, kCorruptFATText},
    {"Fat16FirstEntryMediaLowBitsOther", LostFilesImage,
     [](const Image& v) { InBothCopies(v, 0, {0xF1}); }, 0, false},
    {"Fat32FirstEntryOtherMediaAndTopBits", Dirs(32),
     [](const Image& v) {
       InBothCopies(v, 0, {0xF0, 0xFF, 0xFF, 0xFF});
     },
     0, false},
};

// Bytes at `offset` of the FAT32 boot sector and of its backup in sector 6.
void BothBootSectors(const Image& v, uint64_t offset, const std::vector<uint8_t>& bytes) {
  v.Patch(offset, bytes);
  v.Patch(6 * 512 + offset, bytes);
}

// The FSInfo sector of the FAT32 volumes here (sector 1).
constexpr uint64_t kFsInfo = 512;

const char kInvalidFormat[] = "Invalid format.";
const char kInvalidFileSizeText[] = "Invalid file size.";

// The boot area and what only a whole walk finds: fsck.fat names a count of
// FATs other than 1 or 2, a root area that does not fill whole sectors, a
// FAT32 boot sector unlike its backup in a field that places the volume's
// parts (or without one), an FSInfo sector that is missing or unsigned, a
// FAT32 16-bit total unlike the 32-bit one, an empty file that names a
// cluster (FAT32's high word set), clusters in use that no entry reaches and
// a long name whose checksum or sequence is not its short name's. A damaged
// boot sector that still names FAT ends detection: it is refused, never
// copied as raw sectors. An FSInfo free count stated as unknown is the
// format's and fsck.fat accepts it; a backup boot sector unlike sector 0
// elsewhere (its boot code) and a stated free count unlike the FAT's are
// states the kernel mounts and reads whole (fsck.fat: "mostly harmless", a
// count it corrects): taken, and the copies carry one boot sector and the
// FAT's count (the table in fat_kernel_states_guest_test.cc has the
// kernel read such volumes).
// The volume without its root label and with extended signature 0x12 at
// `signature`, then given a new label: one fsck.fat reads alike in the root
// and the boot sector.
void Relabelled(const Image& v, uint64_t signature) {
  DeleteRootLabel(v);
  v.Patch(signature, {0x12});
  EXPECT_EQ(fstest::FsProc("label " + v.Path() + " NEWLBL").keys["result"], "0x0");
  EXPECT_EQ(FatLabel(v), "NEWLBL\n");
}

const Kind kBootAreaKinds[] = {
    {"ThreeFats", LostFilesImage, [](const Image& v) { v.Patch(16, {3}); }, 1, true, nullptr,
     kInvalidFormat},
    // Found by the sweep (fat12 559): the kernel mounts no volume of
    // sectors of 0 bytes.
    {"BytesPerSectorZero", LostFilesImage,
     [](const Image& v) {
       v.Patch(11, {0, 0});
     },
     1, true, nullptr, kInvalidFormat},
    {"RootEntriesNotWholeSectors", LostFilesImage,
     [](const Image& v) {
       v.Patch(17, {0x2E, 0x05});
     },
     1, true, nullptr, kInvalidFormat},
    // The kernel and fsck.fat read the fields, not the jump to the boot
    // code (fsck.fat names a FAT32 backup unlike sector 0, "mostly
    // harmless").
    {"Fat32FirstByteNotAJump", Dirs(32), [](const Image& v) { v.Patch(0, {0x90}); }, 0, false},
    {"Fat12FirstByteNotAJump", Dirs(12), [](const Image& v) { v.Patch(0, {0xB6}); }, 0, false},
    // Under an extended signature other than 0x29 fsck.fat reads no
    // boot-sector label: a new label is written where it reads one.
    {"Fat32ExtendedSignatureOtherRelabelled", Dirs(32), [](const Image& v) { Relabelled(v, 66); },
     0, false},
    {"Fat12ExtendedSignatureOtherRelabelled", Dirs(12), [](const Image& v) { Relabelled(v, 38); },
     0, false},
    {"Fat32BackupBootCodeDiffers", Dirs(32), [](const Image& v) { v.Patch(6 * 512 + 300, {0x01}); },
     0, false},
    // A backup of other clusters: a repair from it would read another
    // volume.
    {"Fat32BackupClusterSizeDiffers", Dirs(32), [](const Image& v) { v.Patch(6 * 512 + 13, {7}); },
     0, true, nullptr, kInvalidFormat},
    {"Fat32NoBackupBootSector", Dirs(32),
     [](const Image& v) {
       BothBootSectors(v, 50, {0, 0});
     },
     1, true, nullptr, kInvalidFormat},
    {"Fat32FsInfoSectorZeroInTheBootSectorOnly", Dirs(32),
     [](const Image& v) {
       v.Patch(48, {0, 0});
     },
     0, true, nullptr, kInvalidFormat},
    {"Fat32FsInfoSignature", Dirs(32), [](const Image& v) { v.Patch(kFsInfo, {0}); }, 1, true,
     nullptr, kInvalidFormat},
    {"Fat32FsInfoTrailSignature", Dirs(32), [](const Image& v) { v.Patch(kFsInfo + 510, {0}); }, 1,
     true, nullptr, kInvalidFormat},
    {"Fat32FsInfoFreeCountWrong", Dirs(32),
     [](const Image& v) {
       v.Patch(kFsInfo + 488, {5, 0, 0, 0});
     },
     1, false},
    {"Fat32FsInfoFreeCountUnknown", Dirs(32),
     [](const Image& v) {
       v.Patch(kFsInfo + 488, {0xFF, 0xFF, 0xFF, 0xFF});
     },
     0, false},
    {"Fat32TotalsDiffer", Dirs(32),
     [](const Image& v) {
       BothBootSectors(v, 19, {0, 0x80});
     },
     1, true, nullptr, kInvalidFormat},
    {"Fat32EmptyFileWithTheHighWordSet", Dirs(32),
     [](const Image& v) { v.Patch(v.Entry("EMPTY   TXT", 0x20) + 20, {1}); }, 1, true, nullptr,
     kInvalidFileSizeText},
    {"LostCluster", Dirs(12),
     [](const Image& v) {
       // Cluster 600 of the FAT12 volume, free in both copies, marked as a
       // chain's end.
       for (uint64_t copy : {0, 1}) v.Patch(FatCopy(v, copy) + 600 * 3 / 2, {0xFF, 0x0F});
     },
     1, true, nullptr, kCorruptFATText},
    // The checksum of a run's entry carrying 0x40 no longer its short
    // name's: the kernel no longer joins the long name to its file, and
    // fsck.fat 4.2 says nothing of this run (it names others the sweep
    // damaged), so the refusal is the check's own.
    {"LongNameChecksumWrong", Dirs(12),
     [](const Image& v) { v.Patch(v.LongNameEntry(".txt") + 13, {0x00}); }, 0, true},
    // The first entry of a run numbered as the fourth of a run of two:
    // fsck.fat names it ("Unexpected long filename sequence number") and
    // exits 0; the kernel no longer joins the name to its file and shows
    // the short name, so a copy would carry a name no reader shows.
    {"LongNameSequenceWrong", Dirs(12),
     [](const Image& v) { v.Patch(v.LongNameEntry(".txt"), {0x44}); }, 0, true},
};

class FatDirectoryDamage : public testing::TestWithParam<Kind> {};

TEST_P(FatDirectoryDamage, CheckAndCopiesRefuseDamageAndAcceptSoundVolumes) {
  const Kind& kind = GetParam();
  fstest::ScratchDir dir;
  const Image image(kind.base(), dir.File("volume.img"));
  kind.damage(image);
  EXPECT_EQ(FsckFat(image.Path()), kind.fsckExit);
  if (kind.refused)
    fstest::ExpectCheckAndEveryCopyRefuse(image.Path(), dir, kind.message);
  else
    ExpectAccepted(image.Path(), dir);
  if (kind.after) kind.after(image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDirectoryDamage, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(ShortNames, FatDirectoryDamage, testing::ValuesIn(kShortNameKinds),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(TableCopies, FatDirectoryDamage, testing::ValuesIn(kTableKinds),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(BootArea, FatDirectoryDamage, testing::ValuesIn(kBootAreaKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
