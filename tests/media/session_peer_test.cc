// Session images built by ov_mediaimg, judged by independent tools: xorriso
// and isoinfo extract the ISO 9660/Joliet trees, 7z and udfinfo read the UDF
// part, xorriso reports the El Torito entry and sgdisk checks the hybrid GPT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/byte_order.h"
#include "media/hybrid_tables.h"
#include "media_test_support.h"

namespace {

using MediaTest::MediaImg;
using MediaTest::RandomBytes;
using MediaTest::Shell;

// Each test gets its own directory. src_ is the tree handed to the builder, while boot files,
// images and extracted copies go beside it in dir_, so they never become part of the tree that is
// built and compared.
class SessionPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty path src_ would
    // become "/src", and the tests write into src_ and some delete it with rm -rf.
    ASSERT_FALSE(temp_.path.empty());
    dir_ = temp_.path;
    src_ = dir_ + "/src";
  }

  // Without a shell: tests write a thousand files.
  void WriteFile(const std::string& rel, const std::string& bytes) {
    const std::filesystem::path path = src_ + "/" + rel;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a later command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Builds IMAGE from src_ with extra options; expects success.
  void Build(const std::string& image, const std::string& options = "") {
    std::string out;
    // ASSERT_EQ returns only from the function it stands in, and needs that function to return
    // void. After a failed build the calling test goes on to its own checks.
    ASSERT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + src_ + "' " + options, &out), 0)
        << out;
  }

  MediaTest::TempDir temp_;
  std::string dir_, src_;
};

// Covers an empty file, dots and spaces in directory and file names, mixed case, non-ASCII UTF-8
// and depth: with the root as level 1, level7 is at level 8, the deepest ISO 9660 itself allows.
// The UTF-8 name is split into two literals because a hex escape takes in every hex digit that
// follows, and the next letters, d and e, are hex digits.
const char* const kSmallTree[] = {
    "readme.txt",
    "empty",
    "sub/data.bin",
    "sub/deep/nested/more/level5/level6/level7/file.txt",
    "sub/dir.with.dots/inner file - with spaces.txt",
    "\xc3\x9cnic\xc3\xb6"
    "de \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e name that is rather long for ISO 9660.txt",
    "UPPER/lower.TXT",
};

TEST_F(SessionPeerTest, TreeIsExtractedByteIdenticallyByEveryReader) {
  unsigned seed = 1;
  for (const char* rel : kSmallTree) {
    ++seed;
    // The seed sets both length and content, so no two files are alike and a reader that mixes up
    // extents is noticed. readme.txt has seed 2 and 2017 bytes, less than a sector;
    // UPPER/lower.TXT has seed 8 and 8017 bytes, three sectors and 1873 bytes.
    WriteFile(rel, std::string(rel) == "empty" ? "" : RandomBytes(1000 * seed + 17, seed));
  }
  // Exactly two sectors: the case where the data ends on a sector boundary and no padding is
  // needed.
  WriteFile("sub/exact.bin", RandomBytes(2 * 2048, 99));
  const std::string boot = dir_ + "/boot.img";
  std::ofstream(boot, std::ios::binary) << RandomBytes(4096, 7);
  const std::string image = dir_ + "/tree.iso";
  Build(image, "--boot '" + boot + "'");

  std::string out;
  ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + image + "' -extract / '" + dir_ + "/x'", &out),
            0)
      << out;
  // diff -r also reports names found on one side only, so an extra entry in the image fails the
  // test just as a missing one does.
  EXPECT_EQ(Shell("diff -r '" + src_ + "' '" + dir_ + "/x'", &out), 0) << out;

  ASSERT_EQ(Shell("cd '" + dir_ + "' && 7z x -o7z tree.iso", &out), 0) << out;
  EXPECT_EQ(Shell("diff -r '" + src_ + "' '" + dir_ + "/7z'", &out), 0) << out;

  // isoinfo names files in a single-byte character set only: it reads the
  // ASCII names; xorriso and 7z above read the others.
  for (const char* rel : kSmallTree) {
    const std::string name = rel;
    // Every byte of a non-ASCII UTF-8 character has its top bit set. Masking the bit works whether
    // char is signed or not.
    if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) continue;
    // The status of a pipeline is that of its last command, here cmp, which also fails when the
    // extracted data is shorter or longer than the source.
    EXPECT_EQ(
        Shell("isoinfo -J -i '" + image + "' -x '/" + rel + "' | cmp - '" + src_ + "/" + rel + "'",
              &out),
        0)
        << rel << ": " << out;
  }

  EXPECT_EQ(Shell("udfinfo '" + image + "'", &out), 0) << out;
  EXPECT_NE(out.find("impid=*Quandor"), std::string::npos) << out;
  EXPECT_NE(out.find("udfrev=1.02"), std::string::npos) << out;

  ASSERT_EQ(Shell("xorriso -indev '" + image + "' -report_el_torito plain", &out), 0) << out;
  // The line reads: entry 1, BIOS platform, bootable, no emulation. It is matched together with
  // the column padding xorriso prints.
  EXPECT_NE(out.find("El Torito boot img :   1  BIOS  y   none"), std::string::npos) << out;
}

// An ISO 9660 directory record holds the length of its extent in 32 bits. 4400000000 is 105032704
// more than 2^32, so one record cannot describe the file.
TEST_F(SessionPeerTest, SparseFileOverFourGiBSpansSeveralExtents) {
  WriteFile("small.txt", "small\n");
  const std::string big = src_ + "/d/sparse.bin";
  Shell("mkdir -p '" + src_ + "/d' && truncate -s 4400000000 '" + big + "'");
  // The four bytes land 1000 bytes before the end, past the 4 GiB mark, so a reader that loses or
  // misplaces the later extent sees zeros there and cmp fails. Without conv=notrunc dd would cut
  // the file off right after them, at 4399999004 bytes.
  Shell("printf tail | dd of='" + big + "' bs=1 seek=4399999000 conv=notrunc status=none");
  const std::string image = dir_ + "/big.iso";
  Build(image);
  std::string out;
  // With sparse=1m xorriso leaves long runs of zeros as holes, so the extracted copy takes little
  // disk space too.
  ASSERT_EQ(Shell("xorriso -osirrox on:sparse=1m -indev '" + image + "' -extract /d/sparse.bin '" +
                      dir_ + "/x.bin'",
                  &out),
            0)
      << out;
  EXPECT_EQ(Shell("cmp '" + big + "' '" + dir_ + "/x.bin'", &out), 0) << out;
  Shell("rm -f '" + dir_ + "/x.bin'");
  EXPECT_EQ(Shell("isoinfo -J -i '" + image + "' -x /d/sparse.bin | cmp - '" + big + "'", &out), 0)
      << out;
  EXPECT_EQ(Shell("udfinfo '" + image + "'", &out), 0) << out;
  // Read back through UDF: one file entry with two allocation descriptors.
  EXPECT_EQ(Shell(MediaImg() + " list '" + image + "'", &out), 0) << out;
  // A size cut to 32 bits would be printed as 105032704.
  EXPECT_NE(out.find("file=/d/sparse.bin size=4400000000"), std::string::npos) << out;
}

TEST_F(SessionPeerTest, HybridGptIsAcceptedWithAndWithoutUdf) {
  WriteFile("a.txt", "a");
  const std::string disk = dir_ + "/disk.img";
  std::ofstream(disk, std::ios::binary) << RandomBytes(2880 * 512, 3);
  // Both rounds write the same image path, so the second build has to replace the first image
  // completely.
  for (const char* udf : {"", "--no-udf"}) {
    const std::string image = dir_ + "/gpt.iso";
    Build(image, "--disk '" + disk + "' --hybrid gpt " + udf);
    std::string out;
    Shell("sgdisk -v '" + image + "'", &out);
    // The verdict is taken from sgdisk's text; its exit status is not looked at.
    EXPECT_NE(out.find("No problems found"), std::string::npos) << udf << out;
    Shell("sgdisk -i 1 '" + image + "'", &out);
    // This is the type GUID that marks a partition as an EFI system partition; sgdisk prints it
    // with the name checked next.
    EXPECT_NE(out.find("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), std::string::npos) << out;
    EXPECT_NE(out.find("EFI System Partition"), std::string::npos) << out;
    ASSERT_EQ(Shell("xorriso -indev '" + image + "' -report_el_torito plain", &out), 0) << out;
    EXPECT_NE(out.find("UEFI"), std::string::npos) << out;
    if (*udf == 0) {
      EXPECT_EQ(Shell("udfinfo '" + image + "'", &out), 0) << out;
    }
  }
}

TEST_F(SessionPeerTest, FatBootImageSharesItsFilesWithTheTree) {
  WriteFile("a.txt", "a");
  const std::string efi = dir_ + "/bootx64.efi", cfg = dir_ + "/boot.cfg";
  std::ofstream(efi, std::ios::binary) << RandomBytes(300000, 5);
  std::ofstream(cfg, std::ios::binary) << "timeout=1\n";
  const std::string image = dir_ + "/fat.iso";
  // Each --fat-file argument is the name inside the FAT image, an equals sign and the source file.
  // Neither source lies under src_, so finding them in the extracted tree shows that the builder
  // added records for them.
  Build(image, "--fat-file 'EFI/BOOT/BOOTX64.EFI=" + efi + "' --fat-file 'boot.cfg=" + cfg +
                   "' --hybrid gpt");
  std::string out;
  // The tree's records point into the FAT image.
  ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + image + "' -extract / '" + dir_ + "/x'", &out),
            0)
      << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/x/EFI/BOOT/BOOTX64.EFI' '" + efi + "'", &out), 0) << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/x/boot.cfg' '" + cfg + "'", &out), 0) << out;
  // The GPT partition is the FAT image, which the DOS tools accept.
  Shell("sgdisk -i 1 '" + image + "'", &out);
  // Returns the text between key and the next space: "First sector: 160 (at ..." gives "160". The
  // lambda refers to out itself, so it must be called before the next command overwrites the
  // sgdisk output. A missing key gives "0", which keeps the dd command below well formed.
  const auto number = [&](const char* key) {
    const size_t at = out.find(key);
    return at == std::string::npos
               ? std::string("0")
               : out.substr(at + strlen(key), out.find(' ', at + strlen(key)) - at - strlen(key));
  };
  const std::string first = number("First sector: "), last = number("Last sector: ");
  const std::string part = dir_ + "/part.img";
  // The last sector is inclusive, hence the + 1: sectors 160 to 3039 are 2880 sectors. The shell
  // does the sum, as both numbers are still text.
  ASSERT_EQ(Shell("dd if='" + image + "' of='" + part + "' bs=512 skip=" + first + " count=$((" +
                  last + " - " + first + " + 1)) status=none"),
            0);
  EXPECT_EQ(Shell("fsck.fat -n '" + part + "'", &out), 0) << out;
  EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + part + "' ::/EFI/BOOT/BOOTX64.EFI | cmp - '" +
                      efi + "'",
                  &out),
            0)
      << out;
}

TEST_F(SessionPeerTest, StreamedSpecialFileIsReadThroughUdf) {
  WriteFile("a.txt", "a");
  // Small enough that the anchor at sector 256, which 7z needs, follows it.
  const std::string special = dir_ + "/volume.ybk";
  // 100001 bytes fill 48 sectors and 1697 bytes of a 49th, so the end of the streamed data falls
  // inside a sector.
  std::ofstream(special, std::ios::binary) << RandomBytes(100001, 11);
  const std::string image = dir_ + "/special.iso";
  Build(image, "--special 'backup/volume.ybk=" + special + "'");
  std::string out;
  EXPECT_EQ(Shell("udfinfo '" + image + "'", &out), 0) << out;
  ASSERT_EQ(Shell("cd '" + dir_ + "' && 7z x -o7z special.iso", &out), 0) << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/7z/backup/volume.ybk' '" + special + "'", &out), 0) << out;
  EXPECT_EQ(Shell("cmp '" + dir_ + "/7z/a.txt' '" + src_ + "/a.txt'", &out), 0) << out;
  // A special file written with UDF is not in the Joliet tree.
  ASSERT_EQ(Shell("xorriso -indev '" + image + "' -find / -type f", &out), 0) << out;
  // The listing's exit status was asserted first, so a failed xorriso run cannot pass for a
  // missing name.
  EXPECT_EQ(out.find("volume.ybk"), std::string::npos) << out;
}

TEST_F(SessionPeerTest, FileLongerThanAUdfEntryDescribesIsRefusedBeforeWriting) {
  // 240 GiB of holes: refused while the tree is filled, so nothing is read
  // and no image is made.
  WriteFile("small.txt", "small\n");
  // With 8-byte short descriptors, a 2048-byte file entry has 1872 bytes left after its 176-byte
  // fixed part, room for 234 extents of just under 1 GiB each. 240 GiB is therefore beyond what it
  // can describe.
  Shell("mkdir -p '" + src_ + "/huge' && truncate -s 240G '" + src_ + "/huge/huge.bin'");
  const std::string image = dir_ + "/huge.iso";
  std::string out;
  EXPECT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + src_ + "'", &out), 1) << out;
  EXPECT_NE(out.find("error=0x4000A"), std::string::npos) << out;
  EXPECT_NE(out.find("path=huge/huge.bin"), std::string::npos) << out;
  EXPECT_NE(out.find("check=file larger than a UDF file entry describes"), std::string::npos)
      << out;
  EXPECT_NE(access(image.c_str(), F_OK), 0);
}

// The second session must show the files of both: a.txt and sub/deep/b.txt come from the xorriso
// image, sub/c.txt from the new tree. Since sub exists in both, its contents have to be merged,
// not replaced.
TEST_F(SessionPeerTest, SessionAfterAFirstSessionOfXorriso) {
  WriteFile("a.txt", RandomBytes(5000, 21));
  WriteFile("sub/deep/b.txt", RandomBytes(3000, 22));
  const std::string first = dir_ + "/first.iso";
  std::string out;
  // xorriso points the Joliet ".." of a subdirectory at the directory itself.
  ASSERT_EQ(Shell("xorriso -outdev '" + first + "' -joliet on -map '" + src_ + "' / -commit", &out),
            0)
      << out;
  const std::string two = dir_ + "/two";
  Shell("mkdir -p '" + two + "/sub'");
  std::ofstream(two + "/sub/c.txt", std::ios::binary) << RandomBytes(7000, 23);
  for (const char* udf : {"", "--no-udf"}) {
    const std::string second = dir_ + "/second.iso";
    ASSERT_EQ(Shell(MediaImg() + " build --out '" + second + "' '" + two + "' --previous '" +
                        first + "' --start 0 " + udf,
                    &out),
              0)
        << out;
    const size_t at = out.find("session_start=");
    ASSERT_NE(at, std::string::npos) << out;
    // 14 is the length of "session_start=". The rest of the line is the sector that xorriso and
    // isoinfo are told to read the session from.
    const std::string start = out.substr(at + 14, out.find('\n', at) - at - 14);
    const std::string x = dir_ + "/x";
    // Without this, files extracted in the first round could satisfy the comparisons of the
    // second.
    Shell("rm -rf '" + x + "'");
    ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + second + "' -load sbsector " + start +
                        " -extract / '" + x + "'",
                    &out),
              0)
        << out;
    EXPECT_EQ(Shell("cmp '" + x + "/a.txt' '" + src_ + "/a.txt'", &out), 0) << udf << out;
    EXPECT_EQ(Shell("cmp '" + x + "/sub/deep/b.txt' '" + src_ + "/sub/deep/b.txt'", &out), 0)
        << udf << out;
    EXPECT_EQ(Shell("cmp '" + x + "/sub/c.txt' '" + two + "/sub/c.txt'", &out), 0) << udf << out;
    // The -T option tells isoinfo at which sector the session starts, so it reads the new
    // session's descriptors rather than the first one's.
    EXPECT_EQ(Shell("isoinfo -J -T " + start + " -i '" + second + "' -x /sub/deep/b.txt | cmp - '" +
                        src_ + "/sub/deep/b.txt'",
                    &out),
              0)
        << udf << out;
  }
}

TEST_F(SessionPeerTest, ManyFilesAreOpenedOneAtATime) {
  // 1500 files under a limit of 256 descriptors: each source is opened
  // only while its data is written.
  std::string fatArgs;
  // i / 100 spreads the files over 15 directories of 100: file 1499 is many/d14/f1499.txt in the
  // tree and D14/F1499.TXT in the FAT image, the one read back at the end.
  for (int i = 0; i < 1500; ++i) {
    const std::string rel = "many/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    WriteFile(rel, "file " + std::to_string(i) + "\n");
    fatArgs += " 'D" + std::to_string(i / 100) + "/F" + std::to_string(i) + ".TXT=" + src_ + "/" +
               rel + "'";
  }
  const std::string image = dir_ + "/many.iso";
  std::string out;
  // The limit holds for the shell that runs the command and for its children, not for the test
  // process.
  ASSERT_EQ(
      Shell("ulimit -n 256 && " + MediaImg() + " build --out '" + image + "' '" + src_ + "'", &out),
      0)
      << out;
  ASSERT_EQ(Shell("xorriso -osirrox on -indev '" + image + "' -extract / '" + dir_ + "/x'", &out),
            0)
      << out;
  EXPECT_EQ(Shell("diff -r '" + src_ + "' '" + dir_ + "/x'", &out), 0) << out;
  EXPECT_EQ(Shell("udfinfo '" + image + "'", &out), 0) << out;

  const std::string fat = dir_ + "/many.img";
  ASSERT_EQ(Shell("ulimit -n 256 && " + MediaImg() + " fat --out '" + fat + "'" + fatArgs, &out), 0)
      << out;
  EXPECT_EQ(Shell("fsck.fat -n '" + fat + "'", &out), 0) << out;
  EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + fat + "' ::/D14/F1499.TXT", &out), 0) << out;
  EXPECT_EQ(out, "file 1499\n");
}

// Refusals name the file they concern, and a build that fails leaves no
// image behind.
TEST_F(SessionPeerTest, FailuresNameTheFileAndLeaveNoImage) {
  // 111 characters, one more than the longest name accepted. The expected path below gives only
  // its beginning, as the output is searched for a substring.
  const std::string longName = "d/" + std::string(111, 'n');
  struct Case {
    std::string file;  // in the tree
    const char* error;
    const char* path;
    const char* check;
  } cases[] = {
      {"d/a:b.txt", "error=0x4000A", "path=d/a:b.txt", "check=character not allowed in a name"},
      {longName, "error=0x4000A", "path=d/nnnn", "check=name longer than 110 units"},
      {"d/X.txt", "error=0x4000A", "path=d/x.TXT", "check=name already used"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty tree; a bad name left by the case before would be refused in
    // place of the one under test.
    Shell("rm -rf '" + src_ + "'");
    WriteFile("d/ok.txt", "ok\n");
    WriteFile(c.file, "bad\n");
    // Linux file systems normally keep X.txt and x.TXT apart, but the image treats names that
    // differ only in case as the same. The refusal is expected to name d/x.TXT.
    if (c.file == "d/X.txt") WriteFile("d/x.TXT", "same name\n");
    const std::string image = dir_ + "/names.iso";
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " build --out '" + image + "' '" + src_ + "'", &out), 1) << out;
    for (const char* key : {c.error, c.path, c.check})
      EXPECT_NE(out.find(key), std::string::npos) << c.file << "\n" << out;
    EXPECT_NE(access(image.c_str(), F_OK), 0) << c.file;
  }

  // A file named like a subdirectory of the FAT image, in either order.
  const std::string s1 = dir_ + "/s1", s2 = dir_ + "/s2";
  std::ofstream(s1) << "one";
  std::ofstream(s2) << "two";
  // With X/Y first, X is already a directory when the file X arrives; with X first, the file is in
  // the way of the directory. Both orders must give the same error code.
  for (const std::string& files :
       {"X/Y='" + s1 + "' X='" + s2 + "'", "X='" + s2 + "' X/Y='" + s1 + "'"}) {
    const std::string image = dir_ + "/clash.img";
    std::string out;
    EXPECT_EQ(Shell(MediaImg() + " fat --out '" + image + "' " + files, &out), 1) << out;
    EXPECT_NE(out.find("error=0x40013"), std::string::npos) << files << out;
    EXPECT_NE(out.find("path=X"), std::string::npos) << files << out;
    EXPECT_NE(access(image.c_str(), F_OK), 0) << files;
  }

  // Every write is checked: a full device, and a file system that fills up
  // while the image is written (the partial image is removed).
  Shell("rm -rf '" + src_ + "'");
  WriteFile("d/big.bin", RandomBytes(300000, 31));
  std::string out;
  // Writes to /dev/full fail with ENOSPC, so this needs neither privileges nor a file system that
  // is really full.
  EXPECT_EQ(Shell(MediaImg() + " fat --out /dev/full '" + src_ + "/d/big.bin'", &out), 1) << out;
  EXPECT_NE(out.find("error=0x40004"), std::string::npos) << out;
  EXPECT_NE(out.find("path=/dev/full"), std::string::npos) << out;
  EXPECT_EQ(Shell(MediaImg() + " build --out /dev/full '" + src_ + "/d'", &out), 1) << out;
  EXPECT_NE(out.find("error=0x40004"), std::string::npos) << out;
  const std::string small = dir_ + "/small";
  Shell("mkdir -p '" + small + "'");
  // Mounting usually needs root, so the rest is skipped where it fails. The 300000-byte source
  // cannot fit into 64 KiB, which makes the device fill up during the build.
  if (Shell("mount -t tmpfs -o size=64k tmpfs '" + small + "'", &out) != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << out
                 << "); the full device above covers the write checks";
  EXPECT_EQ(Shell(MediaImg() + " fat --out '" + small + "/fat.img' '" + src_ + "/d/big.bin'", &out),
            1)
      << out;
  EXPECT_NE(out.find("error=0x40004"), std::string::npos) << out;
  EXPECT_NE(out.find("path=" + small + "/fat.img"), std::string::npos) << out;
  EXPECT_EQ(Shell(MediaImg() + " build --out '" + small + "/s.iso' '" + src_ + "/d'", &out), 1)
      << out;
  EXPECT_NE(out.find("error=0x40004"), std::string::npos) << out;
  // -A also lists names that begin with a dot, so a hidden temporary file would be noticed as
  // well.
  EXPECT_EQ(Shell("ls -A '" + small + "'", &out), 0);
  EXPECT_EQ(out, "") << "partial images left";
  // The checks since the mount are EXPECTs, which do not leave the test, so this line is reached
  // even when one fails. A directory that is still a mount point could not be removed.
  Shell("umount '" + small + "'");
}

// The geometry is 255 heads of 63 sectors, 16065 sectors to a cylinder. Sector 160 is 2 * 63 + 34,
// so head 2 and, counted from 1, sector 35. The end is given as the last sector of its cylinder:
// head 254, sector 63. Cylinder 1100 does not fit into 10 bits and is held at 1023, whose two top
// bits are the 0xC0 in the sector byte.
TEST(HybridTables, MbrEntryChsAndParameterBlock) {
  struct Case {
    uint32_t first, count;
    uint8_t bytes[8];
  } cases[] = {
      {160, 2880, {0x80, 2, 35, 0, 0x06, 254, 63, 0}},
      {16065 * 1100, 100, {0x80, (16065 * 1100 / 63) % 255, 0xC0 | 1, 0xFF, 0x06, 254, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t e[16] = {};
    EncodeMbrEntry(e, 0x80, 0x06, c.first, c.count);
    EXPECT_EQ(std::vector<uint8_t>(e, e + 8), std::vector<uint8_t>(c.bytes, c.bytes + 8));
    // The 32-bit start and count stay exact even where the cylinder had to be limited.
    EXPECT_EQ(Common::LoadLe32(e + 8), c.first);
    EXPECT_EQ(Common::LoadLe32(e + 12), c.count);
  }
  for (uint32_t extent : {40u, 41u, 0x12345u}) {
    uint8_t area[512] = {};
    BuildHybridMbr(area, extent, 2880 * 512, 0x10);
    uint8_t sum = 0;
    // The 14 bytes from 426 to 439 must add up to zero modulo 256. The sum includes the start
    // sector, so the balancing value has to change with each extent.
    for (int i = 426; i < 440; ++i) sum = static_cast<uint8_t>(sum + area[i]);
    EXPECT_EQ(sum, 0);
    // Extents count 2048-byte sectors and this field 512-byte ones, hence the factor 4: extent 40
    // becomes sector 160.
    EXPECT_EQ(Common::LoadLe32(area + 426), extent * 4);
    EXPECT_EQ(area[510], 0x55);
    EXPECT_EQ(area[511], 0xAA);
  }
}

}  // namespace
