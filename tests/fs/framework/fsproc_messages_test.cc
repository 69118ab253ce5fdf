// What ov_fsproc tells a person whose request it cannot carry out as asked:
// usage errors that name the argument (and point to --help rather than
// bury the reason under the usage), a destination too small said with the
// size it needs, values that keep to their line, a
// source that could not be read said as such, hints and warnings where a
// volume was made or read other than it will be used, and a hash that says
// what it hashed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <tuple>

#include "fs_test_support.h"
#include "support/source_paths.h"

namespace {

const char kMessagesSbin[] = "PATH=$PATH:/usr/sbin:/sbin; ";

// A command line refused says what was wrong on one line and where the usage
// is on the next, with nothing on standard output (no check ran, no verdict):
// a bad number, an argument too many, an unknown option, command or type,
// an option given twice, and a volume placed beyond the end of its image.
TEST(FsprocMessages, UsageErrorsNameTheirArgument) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("e2.img");
  fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F '" + image + "' 8M");
  const std::string five = dir.File("five");
  fstest::Run("printf 12345 > '" + five + "'");
  const std::string kept = " (an image that exists is written in place, not enlarged)";
  const struct {
    std::string args, said;
  } cases[] = {
      {"format '" + dir.File("n.img") + "' --type ext2 --size 8M",
       "--size wants a decimal number, not '8M'"},
      {"check '" + image + "' --offset -1", "--offset wants a decimal number, not '-1'"},
      {"copy '" + image + "' '" + dir.File("c.img") + "' --cluster 4k",
       "--cluster wants a decimal number, not '4k'"},
      {"check '" + image + "' --fail-read-at x", "--fail-read-at wants a decimal number, not 'x'"},
      {"detect '" + image + "' '" + image + "'",
       "unexpected argument " + image + " (detect takes 1 argument)"},
      {"copy '" + image + "' '" + dir.File("c.img") + "' extra",
       "unexpected argument extra (copy takes 2 arguments)"},
      {"label '" + image + "' NEW extra", "unexpected argument extra (label takes 2 arguments)"},
      {"", "a command is needed"},
      {"inspect '" + image + "'", "unknown command inspect"},
      {"check '" + image + "' --fast", "unknown option --fast"},
      {"check '" + image + "' --mode", "--mode needs a value"},
      {"check '" + image + "' --mode 4", "--mode wants a check mode from 0 to 3, not '4'"},
      {"format '" + dir.File("n.img") + "' --type bogus",
       "unknown --type bogus (the types: asm, exfat, ext2, ext3, ext4, fat12, fat16, fat32, "
       "gfs2, hfsplus, hfsx, hpfs, jfs, lvm, ntfs, raw, refs, reiser4, reiserfs, swap, xfs)"},
      // An option of one value given twice: the second would silently win.
      {"bitmap '" + image + "' --out '" + dir.File("x1") + "' --out '" + dir.File("x2") + "'",
       "--out is given twice ('" + dir.File("x1") + "', then '" + dir.File("x2") + "')"},
      {"check '" + image + "' --mode 1 --mode 2", "--mode is given twice ('1', then '2')"},
      // An option the command does not take would be ignored without a word.
      {"format '" + dir.File("n.img") + "' --type ext2 --size 8388608 --out '" + dir.File("x1") +
           "'",
       "format takes no --out"},
      {"format '" + dir.File("n.img") + "' --type ext2 --length 8388608",
       "format takes no --length (a new volume's size is --size)"},
      {"detect '" + image + "' --mode 1", "detect takes no --mode"},
      {"check '" + image + "' --overlay", "check takes no --overlay"},
      {"list '" + image + "' --dirty", "list takes no --dirty"},
      {"label '" + image + "' NEW --label X", "label takes no --label"},
      // An empty name is no file, and a new image needs its size.
      {"check ''", "IMAGE wants a file name, not ''"},
      {"copy '" + image + "' ''", "DST wants a file name, not ''"},
      {"bitmap '" + image + "' --out ''", "--out wants a file name, not ''"},
      {"format '" + dir.File("n.img") + "' --type ext2",
       "--size missing: " + dir.File("n.img") + " does not exist, and a new image needs one"},
      // A volume the image does not hold: the command line asks for it.
      {"check '" + image + "' --offset 9437184",
       "--offset 9437184 lies past the end of " + image + " (8388608 bytes)"},
      {"check '" + image + "' --offset 1048576 --length 8388608",
       image + " has 8388608 bytes, too few for --length 8388608 at offset 1048576"},
      {"format '" + five + "' --type fat16 --size 16777216",
       five + " has 5 bytes, too few for --size 16777216 at offset 0" + kept},
      {"copy '" + image + "' '" + five + "' --size 8388608",
       five + " has 5 bytes, too few for --size 8388608 at offset 0" + kept},
      {"copy '" + image + "' '" + image + "' --dst-offset 1048576 --size 8388608",
       image + " has 8388608 bytes, too few for --size 8388608 at offset 1048576" + kept},
  };
  const std::string out = dir.File("stdout");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const fstest::RunResult r =
        fstest::Run("{ " + std::string(OV_FSPROC) + " " + c.args + " 2>&1 >'" + out + "'; }");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "ov_fsproc: " + c.said + "\nTry 'ov_fsproc --help' for the usage.\n");
    EXPECT_EQ(fstest::FileBytes(out), 0u) << fstest::Run("cat '" + out + "'").out;
  }
  // Nothing was made or changed by a refused command line.
  for (const char* made : {"n.img", "c.img", "x1", "x2"})
    EXPECT_NE(access(dir.File(made).c_str(), F_OK), 0) << made;
  EXPECT_EQ(fstest::Run("cat '" + five + "'").out, "12345");
  EXPECT_EQ(fstest::FsProc("check '" + image + "'").keys["verdict"], "clean");
  EXPECT_EQ(fstest::FsProc("label '" + image + "'").keys["label"], "");
}

// A name or label holding a line end, a tab or a backslash is escaped, so
// that every entry stays one key=value line.
TEST(FsprocMessages, NamesAndLabelsKeepToTheirLine) {
  fstest::ScratchDir dir;
  const std::string files = dir.File("files");
  fstest::Run("mkdir '" + files + "' && printf 1 > '" + files + "/two\nlines' && printf 2 > '" +
              files + "/back\\slash' && printf 3 > '" + files + "/tab\there'");
  const std::string image = dir.File("e2.img");
  ASSERT_EQ(fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F -d '" + files + "' '" +
                        image + "' 8M")
                .exitCode,
            0);
  fstest::RunResult r = fstest::FsProc("list '" + image + "'");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> paths;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("path=", 0) == 0) paths.push_back(line.substr(5, line.find(" size=") - 5));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/back\\\\slash", "/tab\\there", "/two\\nlines"}));
  r = fstest::FsProc("label '" + image + "' \"$(printf 'A\\nB\\001')\"");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.keys["label"], "A\\nB\\x01");
  EXPECT_EQ(r.keys.count("B"), 0u) << r.out;
}

// A copy whose source cannot be read says that first, then what became of
// the destination: a new file removed, a volume written over inconsistent.
TEST(FsprocMessages, SourceReadErrorIsSaidAsSuch) {
  fstest::ScratchDir dir;
  const std::string files = dir.File("files"), image = dir.File("e2.img");
  fstest::Run("mkdir '" + files + "' && head -c 3000000 /dev/urandom > '" + files + "/data'");
  ASSERT_EQ(fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F -d '" + files + "' '" +
                        image + "' 16M")
                .exitCode,
            0);
  const std::string created = dir.File("new.img"), existing = dir.File("old.img");
  fstest::Run("truncate -s 16M '" + existing + "'");
  const struct {
    std::string dst, end;
  } cases[] = {
      {created, "the new destination file was removed."},
      {existing, "writing had begun: the destination volume is inconsistent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    // Sector 6000 lies in the file's data, read after the first writes.
    fstest::RunResult r =
        fstest::FsProc("copy '" + image + "' '" + c.dst + "' --fail-read-at 6000");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["message"],
              image + " could not be read (Error occurred while reading the file.); " + c.end);
  }
  EXPECT_NE(access(created.c_str(), F_OK), 0);
  EXPECT_EQ(fstest::Run("ls -A '" + dir.File("") + "' | grep '^\\.' || true").out, "");
}

// An image of a volume made in larger sectors, read in the default 512,
// is unrecognised with a hint of the --sector-size that reads it.
TEST(FsprocMessages, VolumeOfLargerSectorsGetsAHint) {
  fstest::ScratchDir dir;
  const struct {
    const char* type;
    const char* make;
  } cases[] = {
      {"ntfs", "truncate -s 64M IMG && mkntfs -q -F -Q -s 4096 IMG"},
      {"fat16", "truncate -s 64M IMG && mkfs.fat -F 16 -S 2048 IMG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = dir.File(std::string(c.type) + ".img");
    ASSERT_EQ(fstest::Run(kMessagesSbin + fstest::OnImage(c.make, image)).exitCode, 0);
    fstest::RunResult r = fstest::FsProc("check '" + image + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.keys["verdict"], "unrecognised");
    const std::string ss = std::string(c.type) == "ntfs" ? "4096" : "2048";
    EXPECT_EQ(r.keys["hint"], "the volume reads as " + std::string(c.type) + " in sectors of " +
                                  ss + " bytes: give --sector-size " + ss);
    r = fstest::FsProc("check '" + image + "' --sector-size " + ss);
    EXPECT_EQ(r.keys["verdict"], "clean") << r.out;
    EXPECT_EQ(r.keys.count("hint"), 0u);
  }
}

// A source that no processor recognises in the sectors it is read in is
// copied sector by sector, but not where it reads in sectors of another
// size (a volume made on a disk of larger sectors, whose raw copy onto
// another size breaks it), nor where a processor takes it for its own
// there but damaged (its sector size field changed: the checkers refuse
// it): a raw copy carried either with success. A file filter is not applied
// to sectors: a filtered copy of such a source is refused as unrecognised,
// not as an internal error. A source that reads as nothing anywhere is still
// copied raw.
TEST(FsprocMessages, SourceReadInOtherSectorsIsNotCopiedRaw) {
  fstest::ScratchDir dir;
  const struct {
    const char* what;
    const char* make;
    const char* options;
    const char* hint;  // the start of the hint; null: copied raw
  } cases[] = {
      {"NTFS of 4096-byte sectors", "truncate -s 64M IMG && mkntfs -q -F -Q -s 4096 IMG",
       " --size 104857600", "the volume reads as ntfs in sectors of 4096"},
      {"NTFS whose sector size field says 1024",
       "truncate -s 32M IMG && mkntfs -q -F -Q IMG && printf '\\000\\004' | "
       "dd of=IMG bs=1 seek=11 conv=notrunc status=none",
       "", "in sectors of 1024 bytes the volume is taken for a file system but does not read"},
      {"FAT32 whose sector size field says 1024",
       "truncate -s 64M IMG && mkfs.fat -F 32 IMG >/dev/null && printf '\\000\\004' | "
       "dd of=IMG bs=1 seek=11 conv=notrunc status=none",
       "", "in sectors of 1024 bytes the volume is taken for a file system but does not read"},
      {"zeros, filtered", "truncate -s 4M IMG", " --keep KEEP", ""},
      {"zeros", "truncate -s 4M IMG", "", nullptr},
  };
  const std::string keep = dir.File("keep");
  ASSERT_EQ(fstest::Run("printf abcd > '" + keep + "'").exitCode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = dir.File("src.img"), copy = dir.File("copy.img");
    fstest::Run("rm -f '" + image + "' '" + copy + "'");
    ASSERT_EQ(fstest::Run(kMessagesSbin + fstest::OnImage(c.make, image)).exitCode, 0);
    std::string options = c.options;
    if (const size_t at = options.find("KEEP"); at != std::string::npos)
      options.replace(at, 4, "'" + keep + "'");
    fstest::RunResult r = fstest::FsProc("copy '" + image + "' '" + copy + "'" + options);
    if (c.hint == nullptr) {
      EXPECT_EQ(r.keys["result"], "0x0") << r.out;
      EXPECT_EQ(r.keys["type"], "unknown") << r.out;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.keys["verdict"], "unrecognised") << r.out;
    EXPECT_EQ(r.keys["message"], "Invalid format.") << r.out;
    EXPECT_EQ(r.keys["hint"].rfind(c.hint, 0), 0u) << r.out;
    EXPECT_NE(access(copy.c_str(), F_OK), 0) << "a refused copy made " << copy;
  }
}

// ext blocks larger than the kernel's page make a volume this kernel cannot
// mount: made, with mke2fs's warning on standard error; a block of a page
// is made without one.
TEST(FsprocMessages, ExtBlocksLargerThanAPageAreWarnedOf) {
  const long page = sysconf(_SC_PAGESIZE);
  fstest::ScratchDir dir;
  const struct {
    long block;
    bool warned;
  } cases[] = {{page, false}, {2 * page, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    const std::string image = dir.File("e4_" + std::to_string(c.block) + ".img");
    const fstest::RunResult r =
        fstest::Run("{ " + std::string(OV_FSPROC) + " format '" + image +
                    "' --type ext4 --size 33554432 --cluster " + std::to_string(c.block) +
                    " 2>&1 >/dev/null | grep -v '^progress='; }");
    const std::string warning = "ov_fsproc: warning: " + std::to_string(c.block) +
                                "-byte blocks too big for this system (max " +
                                std::to_string(page) + "): this kernel cannot mount the volume\n";
    EXPECT_EQ(r.out, c.warned ? warning : "");
    EXPECT_EQ(fstest::Run(std::string(kMessagesSbin) + "e2fsck -fn '" + image + "'").exitCode, 0);
  }
}

// A hash says how many digests it made, also when the file system has
// nothing to hash (FAT hashes subdirectories and open files, not the files
// of its root).
TEST(FsprocMessages, HashSaysWhatItHashed) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("fat.img"), file = dir.File("a.txt");
  fstest::Run("echo a > '" + file + "' && truncate -s 16M '" + image + "'");
  ASSERT_EQ(fstest::Run(std::string(kMessagesSbin) + "mkfs.fat -F 16 '" + image +
                        "' && mcopy -i '" + image + "' '" + file + "' ::/")
                .exitCode,
            0);
  fstest::RunResult r = fstest::FsProc("hash '" + image + "'");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.keys["hashed"], "0") << r.out;
  fstest::Run("mmd -i '" + image + "' ::/sub && mcopy -i '" + image + "' '" + file + "' ::/sub/");
  r = fstest::FsProc("hash '" + image + "'");
  EXPECT_EQ(r.keys["hashed"], "1") << r.out;
  EXPECT_EQ(r.keys.count("inode"), 1u) << r.out;
}

// A format or copy that the processor refuses without a reason (here a
// copy into a type it does not make from another) is followed by what was
// asked of it.
TEST(FsprocMessages, BareRefusalSaysWhatWasAsked) {
  fstest::ScratchDir dir;
  const std::string source = dir.File("e2.img"), image = dir.File("new.img");
  fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F '" + source + "' 8M");
  fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + image + "' --type xfs");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.keys["message"], "Resizing is unavailable.");
  EXPECT_EQ(r.keys["request"], "a xfs volume of 8388608 bytes on " + image +
                                   " in sectors of 512 bytes with clusters of the processor's "
                                   "choice");
  EXPECT_NE(access(image.c_str(), F_OK), 0);
}

// Requests no volume can meet, each refused with its cause before anything
// is written: a volume placed at its image's very end, a label longer than
// the type keeps (each processor would cut it without a word) or that FAT
// does not hold (outside ASCII, or a character a short name may not hold),
// sector sizes of no disk, sizes and offsets of 0, of part of a sector or
// beyond any file, an output that is a folder (refused before the work), a format
// of a type that is never formatted, a --start without the image it is
// in, and an output refused for an input read in a range, which is
// compared whole.
TEST(FsprocMessages, RequestsNoVolumeCanMeetAreRefused) {
  if (!fstest::HaveTool("mkfs.exfat") || !fstest::HaveTool("mkntfs"))
    GTEST_SKIP() << "mkfs.exfat or mkntfs missing";
  fstest::ScratchDir dir;
  const std::string ext = dir.File("e2.img"), fat = dir.File("fat.img");
  const std::string exfat = dir.File("exfat.img"), ntfs = dir.File("ntfs.img");
  ASSERT_EQ(
      fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F '" + ext + "' 8M && mkfs.fat -C '" +
                  fat + "' 8192 && truncate -s 16M '" + exfat + "' '" + ntfs + "' && mkfs.exfat '" +
                  exfat + "' && mkntfs -F -q '" + ntfs + "'")
          .exitCode,
      0);
  fstest::Run("mkdir '" + dir.File("folder") + "' '" + dir.File("tree") + "' && echo a > '" +
              dir.File("tree/a") + "'");
  const std::string fsproc = std::string(OV_FSPROC) + " ";
  const std::string mediaimg = TestSupport::BinaryPath("ov_mediaimg") + " ";
  const std::string made = dir.File("new.img");
  const std::string usage = "\nTry 'ov_fsproc --help' for the usage.\n";
  const struct {
    std::string line;
    int exitCode;
    std::string said;  // the whole of standard error and output
  } cases[] = {
      {fsproc + "check '" + ext + "' --offset 8388608", 2,
       "ov_fsproc: --offset 8388608 is the end of " + ext +
           " (8388608 bytes): no volume lies there" + usage},
      {fsproc + "label '" + ext + "' 12345678901234567", 2,
       "ov_fsproc: label '12345678901234567' is too long for ext2: at most 16 bytes of UTF-8, "
       "not 17" +
           usage},
      {fsproc + "label '" + ext + "' ééééééééé", 2,
       "ov_fsproc: label 'ééééééééé' is too long for ext2: at most 16 bytes of UTF-8, not 18" +
           usage},
      {fsproc + "label '" + fat + "' ABCDEFGHIJKL", 2,
       "ov_fsproc: label 'ABCDEFGHIJKL' is too long for FAT: at most 11 ASCII characters, not 12" +
           usage},
      // A FAT label is ASCII without the characters a short name may not
      // hold: the processor's own refusal, said before the volume is
      // opened for writing (fsck.fat calls other bytes invalid).
      {fsproc + "label '" + fat + "' '☃'", 2,
       "ov_fsproc: label '☃' is refused for FAT: a FAT label may not hold a character outside "
       "ASCII ('☃')" +
           usage},
      {fsproc + "label '" + fat + "' CAFÉ", 2,
       "ov_fsproc: label 'CAFÉ' is refused for FAT: a FAT label may not hold a character outside "
       "ASCII ('É')" +
           usage},
      {fsproc + "label '" + fat + "' 'A+B'", 2,
       "ov_fsproc: label 'A+B' is refused for FAT: a FAT label may not hold '+'" + usage},
      {fsproc + "label '" + fat + "' ' AB'", 2,
       "ov_fsproc: label ' AB' is refused for FAT: a FAT label may not begin with a blank" + usage},
      {fsproc + "format '" + made + "' --type fat32 --size 67108864 --label 'Ünï'", 2,
       "ov_fsproc: label 'Ünï' is refused for FAT: a FAT label may not hold a character outside "
       "ASCII ('Ü')" +
           usage},
      {fsproc + "label '" + exfat + "' ABCDEFGHIJKL", 2,
       "ov_fsproc: label 'ABCDEFGHIJKL' is too long for exfat: at most 11 UTF-16 units, not 12" +
           usage},
      {fsproc + "label '" + ntfs + "' 123456789012345678901234567890123", 2,
       "ov_fsproc: label '123456789012345678901234567890123' is too long for ntfs: at most 32 "
       "UTF-16 units, not 33" +
           usage},
      {fsproc + "format '" + made + "' --type ext4 --size 16777216 --label 12345678901234567", 2,
       "ov_fsproc: label '12345678901234567' is too long for ext4: at most 16 bytes of UTF-8, "
       "not 17" +
           usage},
      {fsproc + "format '" + fat + "' --type fat16 --label ABCDEFGHIJKL", 2,
       "ov_fsproc: label 'ABCDEFGHIJKL' is too long for FAT: at most 11 ASCII characters, not 12" +
           usage},
      {fsproc + "format '" + made + "' --type exfat --size 16777216 --label ABCDEFGHIJKL", 2,
       "ov_fsproc: label 'ABCDEFGHIJKL' is too long for exfat: at most 11 UTF-16 units, not 12" +
           usage},
      {fsproc + "check '" + ext + "' --sector-size 0", 2,
       "ov_fsproc: sector size must be 512, 1024, 2048 or 4096, not 0" + usage},
      {fsproc + "copy '" + ext + "' '" + made + "' --dst-sector-size 0", 2,
       "ov_fsproc: sector size must be 512, 1024, 2048 or 4096, not 0" + usage},
      {fsproc + "format '" + made + "' --type fat16 --size 0", 2,
       "ov_fsproc: --size must be above 0" + usage},
      // Sizes and offsets: each alone within the largest file and whole
      // sectors, and together ending within it, before any file is made.
      {fsproc + "format '" + made + "' --type fat16 --size 18446744073709551615", 2,
       "ov_fsproc: --size 18446744073709551615 is past the largest size a file may have "
       "(9223372036854775807 bytes)" +
           usage},
      {fsproc + "format '" + made + "' --type fat16 --size 9223372036854775807", 2,
       "ov_fsproc: --size 9223372036854775807 is not a multiple of the sector size (512)" + usage},
      {fsproc + "format '" + made + "' --type fat16 --size 1", 2,
       "ov_fsproc: --size 1 is not a multiple of the sector size (512)" + usage},
      {fsproc + "format '" + made +
           "' --type fat16 --size 16777216 --sector-size 4096 --offset 512",
       2, "ov_fsproc: --offset 512 is not a multiple of the sector size (4096)" + usage},
      {fsproc + "format '" + made + "' --type fat16 --size 4096 --offset 9223372036854775296", 2,
       "ov_fsproc: --size 4096 at offset 9223372036854775296 ends past the largest size a file "
       "may have (9223372036854775807 bytes)" +
           usage},
      {fsproc + "check '" + ext + "' --offset 18446744073709551615", 2,
       "ov_fsproc: --offset 18446744073709551615 is past the largest size a file may have "
       "(9223372036854775807 bytes)" +
           usage},
      {fsproc + "check '" + ext + "' --length 512 --offset 9223372036854775296", 2,
       "ov_fsproc: --length 512 at offset 9223372036854775296 ends past the largest size a file "
       "may have (9223372036854775807 bytes)" +
           usage},
      {fsproc + "check '" + ext + "' --length 0", 2, "ov_fsproc: --length must be above 0" + usage},
      {fsproc + "copy '" + ext + "' '" + made + "' --dst-offset 9223372036854775807", 2,
       "ov_fsproc: --dst-offset 9223372036854775807 is not a multiple of the sector size (512)" +
           usage},
      {fsproc + "copy '" + ext + "' '" + made +
           "' --dst-offset 1024 --dst-sector-size 2048 --size 16777216",
       2, "ov_fsproc: --dst-offset 1024 is not a multiple of the sector size (2048)" + usage},
      // Without --size the copy takes the source's 8 MiB where it is placed.
      {fsproc + "copy '" + ext + "' '" + made + "' --dst-offset 9223372036854775296", 2,
       "ov_fsproc: the volume of 8388608 bytes at --dst-offset 9223372036854775296 ends past the "
       "largest size a file may have (9223372036854775807 bytes)" +
           usage},
      // As the write would refuse it, but before the work (no type= line):
      // exit 1, as every file the system refuses is, the command line being
      // right.
      {fsproc + "bitmap '" + ext + "' --out '" + dir.File("folder") + "'", 1,
       "result=0x40003\nmessage=" + dir.File("folder") + ": Is a directory\n"},
      {fsproc + "list '" + ext + "' --filter-out '" + dir.File("folder") + "'", 1,
       "result=0x40003\nmessage=" + dir.File("folder") + ": Is a directory\n"},
      // What a type does not offer is the processor's refusal (exit 1), as
      // --dirty on a type without the flag is.
      {fsproc + "format '" + made + "' --type xfs --size 67108864", 1,
       "type=xfs\nresult=0x70010\nmessage=Formatting is not offered for xfs volumes.\n"},
      {fsproc + "format '" + ext + "' --type reiser4", 1,
       "type=reiser4\nresult=0x70010\nmessage=Formatting is not offered for reiser4 volumes.\n"},
      {fsproc + "bitmap '" + ext + "' --offset 0 --out '" + ext + "'", 2,
       "ov_fsproc: --out " + ext + " is IMAGE " + ext +
           " (the same file or device): refused, as writing it would destroy what the command "
           "reads (the whole of " +
           ext + " is compared, not only the range)" + usage},
      {mediaimg + "build --out '" + made + "' '" + dir.File("tree") + "' --start 16", 2,
       "ov_mediaimg: --start needs --previous\nTry 'ov_mediaimg --help' for the usage.\n"},
  };
  const std::string sums = "sha256sum '" + ext + "' '" + fat + "' '" + exfat + "' '" + ntfs + "'";
  const std::string before = fstest::Run(sums).out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const fstest::RunResult r = fstest::Run("{ " + c.line + " 2>&1; }");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(fstest::Run(sums).out, before);
    EXPECT_EQ(fstest::Run("ls -A '" + dir.File("") + "'").out,
              "e2.img\nexfat.img\nfat.img\nfolder\nntfs.img\ntree\n");
  }
  // A label of just the most the type keeps is taken whole (exFAT takes
  // its label only when formatted); printed as read with the layout, where
  // FAT, NTFS and exFAT keep theirs.
  const std::string made16 = " --size 16777216 --label ";
  for (const auto& [set, image, label] :
       {std::tuple{"label '" + ext + "' ", ext, std::string("1234567890123456")},
        std::tuple{"label '" + fat + "' ", fat, std::string("ABCDEFGHIJK")},
        std::tuple{"format '" + made + "' --type exfat" + made16, made, std::string("ABCDEFGHIJK")},
        std::tuple{"label '" + ntfs + "' ", ntfs, std::string(32, 'n')}}) {
    SCOPED_TRACE(set);
    const fstest::RunResult r = fstest::FsProc(set + label + " 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(fstest::FsProc("label '" + image + "'").keys["label"], label);
  }
}

// A format into too little room says how much the volume needs, and that
// figure is the truth: a format of that size is made (and its native
// checker takes it), one sector less is refused alike. A copy onto an
// existing file too small for it says so with sizes, and leaves the file.
TEST(FsprocMessages, TooSmallSaysHowMuchIsNeeded) {
  const struct {
    const char* type;
    const char* checker;  // on IMG; null: ov_fsproc's own whole check
  } cases[] = {
      {"ext2", "e2fsck -fn IMG"},
      {"ext3", "e2fsck -fn IMG"},
      {"ext4", "e2fsck -fn IMG"},
      {"fat16", "fsck.fat -n IMG"},
      {"fat32", "fsck.fat -n IMG"},
      {"ntfs", "ntfsfix -n IMG"},
      {"exfat", "fsck.exfat -n IMG"},
      {"jfs", "jfs_fsck -n -f IMG"},
      {"reiserfs", "reiserfsck --check -y IMG"},
      {"hfsplus", nullptr},
  };
  fstest::ScratchDir dir;
  const std::regex needs(
      "(.*) The volume needs at least ([0-9]+) bytes \\([0-9]+ MiB\\); the destination has "
      "4096 bytes\\.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string image = dir.File(std::string(c.type) + ".img");
    fstest::RunResult r =
        fstest::FsProc("format '" + image + "' --type " + c.type + " --size 4096");
    EXPECT_EQ(r.exitCode, 1);
    std::smatch said;
    const std::string message = r.keys["message"];
    ASSERT_TRUE(std::regex_match(message, said, needs)) << r.out;
    EXPECT_TRUE(said[1] == "Formatting is unavailable." || said[1] == "Resizing is unavailable.")
        << message;
    EXPECT_NE(access(image.c_str(), F_OK), 0);
    const uint64_t needed = std::stoull(said[2]);
    r = fstest::FsProc("format '" + image + "' --type " + c.type + " --size " +
                       std::to_string(needed - 512));
    EXPECT_EQ(r.exitCode, 1) << "one sector less is made too: the figure is not the least";
    r = fstest::FsProc("format '" + image + "' --type " + c.type + " --size " +
                       std::to_string(needed));
    ASSERT_EQ(r.keys["result"], "0x0") << r.out;
    const fstest::RunResult checked =
        c.checker
            ? fstest::Run(std::string(kMessagesSbin) + fstest::OnImage(c.checker, image) + " 2>&1")
            : fstest::FsProc("check '" + image + "'");
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
  }
  const std::string source = dir.File("source.img"), five = dir.File("five");
  fstest::Run(std::string(kMessagesSbin) + "mkfs.ext2 -q -F '" + source +
              "' 8M && printf 12345 > '" + five + "'");
  fstest::RunResult r = fstest::FsProc("copy '" + source + "' '" + five + "'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.keys["message"].find(" The volume needs at least "), std::string::npos) << r.out;
  EXPECT_NE(r.keys["message"].find("; the destination has 0 bytes."), std::string::npos) << r.out;
  EXPECT_EQ(fstest::Run("cat '" + five + "'").out, "12345");
}

// What a run says where it cannot do as asked names its cause, and says of
// its output only what is so; its exit status is the one its result line
// gives. Each row: a shell line ({DIR} the scratch folder), the exit
// status, what the output says and what it must not say.
TEST(FsprocMessages, SaysTheCauseAndWhatItLeft) {
  fstest::ScratchDir dir;
  const std::string d = dir.File("");
  const std::string fsproc = OV_FSPROC;
  const std::string mediaimg = TestSupport::BinaryPath("ov_mediaimg");
  const std::string sbin = kMessagesSbin;
  // Debian's default ext4 (metadata_csum), a small ext2, an HFS+ volume, an
  // ext4 source with files and an existing 64 MiB image to copy it onto.
  ASSERT_EQ(fstest::Run(sbin + "cd '" + d + "' && mkfs.ext4 -q -F debian.img 40M && " +
                        "mkfs.ext2 -q -F e2.img 8M && mkdir files && head -c 6000000 " +
                        "/dev/urandom > files/data && mkfs.ext4 -q -F -O ^metadata_csum -d " +
                        "files src.img 24M && echo a > a.txt && mkfifo fifo")
                .exitCode,
            0);
  ASSERT_EQ(fstest::FsProc("format '" + d + "hfs.img' --type hfsplus --size 16777216").exitCode, 0);
  // Volumes of kinds the processors refuse: JFS made for OS/2, XFS of large
  // extent counters, ext3 whose journal on another device holds
  // transactions (debugfs names the journal device as mke2fs would, which
  // attaches only a block device), ReiserFS of the 3.5 format and GFS2.
  ASSERT_EQ(fstest::Run(sbin + "cd '" + d + "' && truncate -s 32M os2.img && " +
                        "mkfs.jfs -q -O os2.img >/dev/null && truncate -s 320M nrext64.img && " +
                        "mkfs.xfs -q -i nrext64=1 nrext64.img && " +
                        "mke2fs -q -F -O journal_dev -b 1024 journal.img 2M && " +
                        "mkfs.ext2 -q -F -b 1024 external.img 8M && " +
                        "printf 'feature has_journal\nssv journal_dev 0x0700\n" +
                        "ssv journal_uuid %s\nfeature needs_recovery\n' \"$(dumpe2fs -h " +
                        "journal.img 2>/dev/null | sed -n 's/^Filesystem UUID: *//p')\" | " +
                        "debugfs -w external.img >/dev/null 2>&1 && truncate -s 64M r35.img && " +
                        "mkfs.reiserfs -q -f --format 3.5 r35.img >/dev/null 2>&1 && " +
                        "truncate -s 64M gfs2.img && " +
                        "mkfs.gfs2 -O -p lock_nolock -t x:y gfs2.img >/dev/null")
                .exitCode,
            0);
  const std::string longLabel(256, 'a'), longerLabel(300, 'b');
  const std::string external =
      "message=Unsupported file system version: the volume's journal "
      "lies on another device, which is not read, and holds "
      "transactions to replay (needs_recovery)";
  const bool haveStrace = fstest::HaveTool("strace");
  const struct {
    const char* what;
    std::string line;
    int exit;
    std::string says, saysNot;
  } rows[] = {
      {"a volume of features not handled names them", fsproc + " check '{DIR}debian.img'", 1,
       "message=Unsupported file system version: the volume uses ext4 features that are not "
       "handled (metadata_csum).",
       ""},
      {"a replay refused before its journal is read does not call the journal empty",
       fsproc + " replay '{DIR}debian.img'", 1, "journal=not-replayed", "journal=none"},
      {"a label past every type's limit names the type's",
       fsproc + " label '{DIR}e2.img' " + longLabel, 2,
       "label '" + longLabel + "' is too long for ext2: at most 16 bytes of UTF-8, not 256", ""},
      {"a new volume's label too long for its type",
       fsproc + " format '{DIR}new.img' --type hfsplus --size 16777216 --label " + longerLabel, 2,
       "is too long for hfsplus: at most 255 UTF-16 units, not 300", ""},
      {"HFS+ takes no label in place, and says why", fsproc + " label '{DIR}hfs.img' NEW", 1,
       "message=Cannot set volume label: an HFS+ volume's name is its root folder's name in the "
       "catalog tree, which is not rewritten in place",
       ""},
      {"a copy in place stopped by a file size limit names it",
       "cp '{DIR}src.img' '{DIR}dst.img' && truncate -s 64M '{DIR}dst.img' && ulimit -f 32768 && " +
           fsproc + " copy '{DIR}src.img' '{DIR}dst.img' --size 67108864",
       1, "File too large", ""},
      {"a new copy whose write fails leaves nothing, and says so",
       fsproc + " copy '{DIR}src.img' '{DIR}new.img' --fail-write-at 2048", 1,
       "; the new file was removed.", "inconsistent"},
      {"JFS made for OS/2 says so", fsproc + " check '{DIR}os2.img'", 1,
       "message=Unsupported file system version: the JFS volume was made for OS/2 (names "
       "compared without case, no directory index tables), which is not handled.",
       ""},
      {"XFS of features not handled names them", fsproc + " check '{DIR}nrext64.img'", 1,
       "message=Unsupported file system version: the volume uses XFS features that are not "
       "handled (nrext64).",
       ""},
      // Each command that reads the volume says why: check, replay, copy
      // and label.
      {"ext3 whose journal on another device needs replaying says so",
       "{ F=" + fsproc + "; $F check {DIR}external.img; $F replay {DIR}external.img; " +
           "$F copy {DIR}external.img {DIR}copy.img; $F label {DIR}external.img X; } | " +
           "grep -cxF \"" + external +
           ": mount the volume with its journal device or replay it with e2fsck first.\"",
       0, "4\n", ""},
      {"ReiserFS 3.5 takes no label, and says why", fsproc + " label '{DIR}r35.img' NEW", 1,
       "message=Cannot set volume label: a ReiserFS 3.5 volume's superblock has no label field",
       ""},
      {"a type only recognised is unsupported, not damaged", fsproc + " check '{DIR}gfs2.img'", 1,
       "verdict=unsupported", "verdict=errors"},
      {"a FAT image written to a pipe that takes no positioned write: nothing was written",
       "{ cat '{DIR}fifo' >/dev/null & } && " + mediaimg + " fat --out '{DIR}fifo' '{DIR}a.txt'", 1,
       "Illegal seek", "writing had begun"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string line = row.line;
    for (size_t at; (at = line.find("{DIR}")) != std::string::npos;) line.replace(at, 5, d);
    const fstest::RunResult r =
        fstest::Run("{ { export ASAN_OPTIONS=detect_leaks=0; " + sbin + line + "; } 2>&1; }");
    EXPECT_EQ(r.exitCode, row.exit) << r.out;
    EXPECT_NE(r.out.find(row.says), std::string::npos) << r.out;
    if (!row.saysNot.empty()) {
      EXPECT_EQ(r.out.find(row.saysNot), std::string::npos) << r.out;
    }
  }
  EXPECT_NE(access((d + "new.img").c_str(), F_OK), 0);
  // A stop that comes as the result is written (SIGTERM at the write of
  // the result lines of an in-place format) no longer ends the run: the
  // exit status is the one the result line says.
  if (!haveStrace) GTEST_SKIP() << "strace missing";
  const fstest::RunResult r = fstest::Run(
      "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P '" + d + "said.txt' -e trace=write " +
      "-e inject=write:signal=TERM:when=1 " + fsproc + " format '" + d +
      "e2.img' --type fat16 > '" + d + "said.txt'; echo exit=$?; cat '" + d + "said.txt'");
  EXPECT_NE(r.out.find("exit=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("result=0x0\n"), std::string::npos) << r.out;
}

}  // namespace
