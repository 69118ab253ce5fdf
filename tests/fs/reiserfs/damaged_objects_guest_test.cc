// Stat data, directory entries and the tree damaged one field at a time on
// a volume the kernel's ReiserFS driver wrote in the test guest: each kind
// is named by reiserfsck, and the check, a copy to a new file, a copy onto
// itself at the same size, a copy of the files a filter keeps and every
// request that writes to the volume (a label among them) refuse it,
// leaving the volume's bytes as they were. The untouched volume (with and
// without tails, files of whole blocks, files of both, sparse and empty
// files, hard links within and across folders, symbolic links of every
// length, devices, a FIFO, a socket, folders of 200 and 3000 names, a
// folder and a file moved to another folder) checks clean and copies into
// a volume reiserfsck accepts and the kernel reads back the same.
//
// Items are found in the leaves by reiserfs_leaf_items.py, written from the
// format apart from the processor, and damaged with dd.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "fs/framework/guest_volumes.h"
#include "reiserfs_test_support.h"
#include "support/guest.h"

namespace {

using namespace reiserfstest;

constexpr uint64_t kVolumeBytes = 40ull << 20;

// Files of the default mount (tails only for small files) in /d, then, with
// tails on every file, files of blocks and a tail, a sparse file and
// devices in /t; without tails, files, a character device and a socket in
// /n; symbolic links of every length up to the longest the driver makes
// (3976 bytes) in /l, a folder of 3000 names, a hard link in another folder
// than its file's, and a folder and a file moved to another folder (their
// keys keep their first folder's id); the manifest the driver reads back
// after a fresh mount. The socket is syslogd's, made in /n bound over /dev;
// the bind is undone only after syslogd has exited, or /dev stays busy.
std::string Fill() {
  return std::string(TestSupport::kGuestManifest) + R"sh(mount -t reiserfs /dev/vda /mnt
mkdir /mnt/d && cd /mnt/d
for i in $(seq 1 40); do head -c $(( (i * i * 977) % 30000 )) /dev/urandom > f$i; done
: > empty
ln f7 f7-link
ln -s f3 s3
ln -s $(head -c 300 /dev/zero | tr '\0' x) slong
mkdir -p sub/inner
for i in $(seq 1 200); do : > sub/name-with-some-length-$i; done
cd / && umount /mnt
mount -t reiserfs -o tails=on /dev/vda /mnt
mkdir /mnt/t && cd /mnt/t
for i in 1 2 3 4 5; do head -c $(( i * 5000 + 77 )) /dev/urandom > m$i; done
truncate -s 100000 sparse
mkfifo fifo
mknod blk b 7 3
cd / && umount /mnt
mount -t reiserfs -o notail /dev/vda /mnt
mkdir /mnt/n && cd /mnt/n
for i in $(seq 1 12); do head -c $(( i * 777 )) /dev/urandom > g$i; done
mknod chr c 1 3
mknod null c 1 3
mount -o bind /mnt/n /dev
syslogd -O /tmp/syslog
until [ -S log ]; do usleep 100000; done
kill $(pidof syslogd)
while pidof syslogd >/dev/null; do usleep 100000; done
cd / && umount /dev && rm /mnt/n/null
mkdir /mnt/l && cd /mnt/l
for n in $(seq 1 80) $(seq 81 37 3976) 3976; do ln -s $(head -c $n /dev/zero | tr '\0' y) l$n; done
mkdir /mnt/big && cd /mnt/big
for i in $(seq 1 3000); do : > entry-$i; done
ln /mnt/d/f9 /mnt/n/f9-link
mv /mnt/d/sub/inner /mnt/n/inner
mv /mnt/t/m2 /mnt/n/m2
)sh" + fstest::GuestManifestAfterRemount("reiserfs");
}

const char kLinks[] = "Inconsistent link count.";
const char kInode[] = "I-node is corrupted.";
const char kSize[] = "Invalid file size.";
const char kDirectory[] = "Directory is corrupted.";
const char kNode[] = "Node is corrupted.";
const char kBitmap[] = "Block bitmap is corrupted.";
const char kFormat[] = "Invalid format.";

// Stat data of the 3.6 layout: mode at 0, links at 4, size at 8, blocks at
// 36. Entry heads: offset at 0, directory id at 4, object id at 8, state at
// 14; "/d/sub/.." is the entry ".." of /d/sub. /d/f5 holds 24425 bytes in 6
// blocks, /d/f1 977 bytes in a tail of 984, /d/s3 a target of 2 bytes in a
// tail of 8, /n/g1 777 bytes in a block (no tails there); /d's entries take
// 1128 bytes.
const FieldDamage kKinds[] = {
    {"stat data's first 16 bytes zeroed", "/d/f5", Place::kStatData, 0, std::string(16, '\0'),
     "bad nlink number (0)", kLinks},
    {"link count 0 on an empty file", "/d/empty", Place::kStatData, 4, Le(0, 4),
     "bad nlink number (0)", kLinks},
    {"link count 0 on a folder", "/d", Place::kStatData, 4, Le(0, 4), "bad nlink number (0)",
     kLinks},
    {"a type the format has not (0x5000)", "/d/f5", Place::kStatData, 0, Le(0x51A4, 2),
     "wrong mode", kInode},
    {"a folder's mode on a file with data", "/d/f5", Place::kStatData, 0, Le(0x41ED, 2),
     "wrong mode drwx", kInode},
    {"a file's size short of its last block", "/d/f5", Place::kStatData, 8, Le(20480, 8),
     "wrong size in the StatData (20480)", kSize},
    {"a tail's size short of its last 8 bytes", "/d/f1", Place::kStatData, 8, Le(976, 8),
     "wrong size in the StatData (976)", kSize},
    {"a folder's size beyond its entries", "/d", Place::kStatData, 8, Le(1136, 8),
     "wrong size in the StatData (1136)", kSize},
    {"a link's size beyond its tail", "/d/s3", Place::kStatData, 8, Le(9, 8), "too big size",
     kSize},
    {"a tail file's block count zeroed", "/d/f1", Place::kStatData, 36, Le(0, 4),
     "wrong block count in the StatData (0), should be (8)", kInode},
    {"a file's block count one too many", "/d/f5", Place::kStatData, 36, Le(56, 4),
     "wrong block count in the StatData (56), should be (48)", kInode},
    {"a folder's block count one too many", "/d", Place::kStatData, 36, Le(4, 4),
     "wrong block count in the StatData (4), should be (3)", kInode},
    {"an entry's state 0x2004", "/d/f5", Place::kEntry, 14, Le(0x2004, 2),
     "not legal state (20004)", kDirectory},
    {"a hidden entry (state 0)", "/d/f5", Place::kEntry, 14, Le(0, 2), "not legal state (0)",
     kDirectory},
    {"an entry naming no object", "/d/f5", Place::kEntry, 8, Le(0xFFFFF0, 4), "points to nowhere",
     kDirectory},
    {"a folder's \"..\" naming another folder", "/d/sub/..", Place::kEntry, 4, Le(1, 4) + Le(2, 4),
     "The entry \"..\" of the directory", kDirectory},
    {"the root's \"..\" naming the root", "/..", Place::kEntry, 4, Le(1, 4) + Le(2, 4),
     "The entry \"..\" of the directory [1 2]", kDirectory},
    {"\".\" naming another folder", "/d/sub/.", Place::kEntry, 4, Le(1, 4) + Le(2, 4),
     "The entry \".\" of the directory", kDirectory},
    {"\".\" at another offset than 1", "/d/sub/.", Place::kEntry, 0, Le(3, 4),
     "not properly hashed", kDirectory},
    {"\"..\" at another offset than 2", "/d/sub/..", Place::kEntry, 0, Le(3, 4),
     "not properly hashed", kDirectory},
    {"a file of indirect items marked a symbolic link", "/n/g1", Place::kStatData, 0, Le(0xA1FF, 2),
     "should be converted back to direct", kInode},
    {"a FIFO marked a folder", "/t/fifo", Place::kStatData, 0, Le(0x41ED, 2),
     "points a directory without body", kInode},
    // A link's target lies in items keyed in the 3.5 form, on either
    // layout; /d/f1's tail is keyed in the 3.6 form (found by the sweep,
    // seed 1272).
    {"a file's tail of the 3.6 key form marked a symbolic link", "/d/f1", Place::kStatData, 0,
     Le(0xA1FF, 2), "is not equal to 3.5 format", kInode},
};

// The tree itself: block and item heads, keys and the pointers of internal
// nodes (one internal root over some 160 leaves). Item heads: length at 18,
// version (the key format) at 22; /d's and /d/sub's stat data are followed by
// their first directory item, /d/f5's by its indirect item; pointers: the
// bytes the child uses at 4; block heads: level at 0, free space at 4; the
// key leading to the leaf that holds /big/entry-1500 is that of a directory
// item of /big (3.5 form: offset at 8); an item's key offset at 8 (3.6
// form: the type in the top 4 bits). In the superblock the free count at 4,
// the hash code at 64 and the tree height at 68.
const FieldDamage kTreeKinds[] = {
    {"a leaf's free space other than its items leave", "/d/f5", Place::kLeaf, 4, Le(4000, 2),
     "The free space (4000) is incorrect", kNode},
    {"an item head with flags", "/d/f5", Place::kItemHead, 22, Le(0x1001, 2),
     "has not cleaned flags", kNode},
    {"an item head of the other key format", "/d/f5", Place::kItemHead, 22, Le(0, 2),
     "differs from the key format", kNode},
    {"an empty item", "/d/f5", Place::kItemHead, 18, Le(0, 2), "The number of items", kNode},
    {"an item of a type the format has not", "/d/sub", Place::kItemHead, 24 + 12, Le(501, 4),
     "had wrong mode", kNode},
    {"two items out of key order", "/d", Place::kItemHead, 24 + 4, Le(3, 4),
     "The wrong order of items", kNode},
    {"a leaf's first key other than the key leading to it", "/big/entry-1500", Place::kEntryKey, 8,
     Le(0x7F, 1), "must be equal to the first element's key", kNode},
    {"a pointer stating other bytes than its leaf uses", "/d/f5", Place::kPointer, 4, Le(1, 2),
     "The used space (1)", kNode},
    {"a leaf one level up", "/d/f5", Place::kLeaf, 0, Le(2, 2),
     "The level of the node (2) is not correct, (1) expected", kNode},
    {"a tree height other than the root's level", "/", Place::kSuperblock, 68, Le(4, 2),
     "The level of the node (2) is not correct, (3) expected", kNode},
    {"a size beyond the offsets keys reach", "/d/empty", Place::kStatData, 8, Le(1ull << 60, 8),
     "has the wrong size in the StatData", kSize},
    {"a file's indirect item keyed at offset 0", "/d/f5", Place::kItemHead, 24 + 8,
     Le(1ull << 60, 8), "has the wrong size in the StatData", kNode},
    // A file's items cover it from its first byte on with no gap (a hole is
    // pointers of 0). /t/m1 (5077 bytes, tails on) is a block and a tail at
    // byte 4097.
    {"a file's indirect item keyed past its first byte", "/d/f5", Place::kItemHead, 24 + 8,
     Le((1ull << 60) + 2, 8), "with the corrupted structure found", kInode},
    {"a tail keyed past the end of the block before it", "/t/m1", Place::kItemHead, 48 + 8,
     Le((2ull << 60) + 4097 + 8, 8), "The wrong order of items", kInode},
    {"a directory item keyed other than its first entry", "/d", Place::kItemHead, 24 + 8,
     Le(0x80000000, 4), "cannot be found in", kDirectory},
    // Found by the sweep (seeds 1038, 1076).
    {"a directory item of no entries", "/d", Place::kItemHead, 24 + 16, Le(0, 2),
     "The corrupted item found", kDirectory},
    {"a free count other than the bitmap leaves", "/", Place::kSuperblock, 4, Le(0, 4),
     "bitmaps differs", kBitmap},
    // The object-id map after the superblock (its size in use at 48, its
    // entries from 204): runs of ids in use, rising; every object's id lies
    // in one (found by the sweep, seeds 614, 1053, 1680).
    {"an object-id map whose first run ends at id 3", "/", Place::kSuperblock, 208, Le(3, 4),
     "is marked free, but used by an object", kFormat},
    {"an object-id map sized past its entries, zeros after them", "/", Place::kSuperblock, 48,
     Le(0x42, 2), "is marked free, but used by an object", kFormat},
    // reiserfsck reads a code no hash has as r5's: these names carry r5's
    // offsets, so the code of another hash is what it names.
    {"the hash code of tea on names hashed by r5", "/", Place::kSuperblock, 64, Le(1, 4),
     "not properly hashed", kDirectory},
};

class ReiserFSDamagedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_FAIL() << "reiserfsprogs is missing (scripts/test installs it)";
    if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
    volume =
        TestSupport::MakeGuestVolume("reiserfs-objects", kVolumeBytes,
                                     kSbin + "mkreiserfs -q -f \"$IMG\" >/dev/null 2>&1", Fill());
    ASSERT_EQ(volume.error, "");
  }

  fstest::ScratchDir dir;
  TestSupport::GuestVolume volume;
};

TEST_F(ReiserFSDamagedObjects, KernelWrittenVolumeChecksCleanAndCopies) {
  const std::string image = dir.File("healthy.img");
  ASSERT_TRUE(TestSupport::CopyImage(volume.image, image));
  std::string fsck;
  EXPECT_TRUE(FsckClean(image, &fsck)) << fsck;
  fstest::ExpectEveryCopyPasses(image);
  EXPECT_TRUE(FsckClean(image + ".new", &fsck)) << fsck;
  // The kernel reads the same tree from the copy and from the volume
  // copied onto itself.
  std::string skip;
  const auto read =
      fstest::ReadBackInGuest({{image + ".new", "reiserfs"}, {image, "reiserfs"}}, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  fstest::ExpectReadBackEqual(read, {"copy", "copied onto itself"}, volume.manifest);
}

TEST_F(ReiserFSDamagedObjects, EachKindIsRefusedByEveryRequest) {
  const Places places = FindPlaces(volume.image, kKinds);
  for (const FieldDamage& kind : kKinds)
    ExpectFieldDamageRefused(volume.image, dir.File("damaged.img"), kind, 44, places);
}

// Every request meets these at the check they all go through (the rows
// above show it for each kind of object damage), so the check alone is
// asked here.
TEST_F(ReiserFSDamagedObjects, TreeDamageIsRefusedByTheCheck) {
  const Places places = FindPlaces(volume.image, kTreeKinds);
  for (const FieldDamage& kind : kTreeKinds)
    ExpectFieldDamageChecked(volume.image, dir.File("damaged.img"), kind, 44, places);
}

// Damage whose neighbours were changed to agree with it, so that only the
// rule it breaks names it: an empty item (/d/f5's indirect item, after its
// stat data) the free space of its leaf and the pointer to the leaf count
// without, a leaf's free space its pointer agrees with, and a root one
// level up with the superblock's tree height to match.
TEST_F(ReiserFSDamagedObjects, DamageItsNeighboursAgreeWithIsRefused) {
  const FieldDamage at[] = {{"", "/d/f5", Place::kStatData, 0, "", "", ""}};
  const Places places = FindPlaces(volume.image, at);
  std::map<std::string, std::string> keys;
  if (places.count("/d/f5") != 0) keys = places.at("/d/f5");
  ASSERT_FALSE(keys["pointer_at"].empty());
  const uint64_t item = std::stoull(keys["item_at"]), leaf = std::stoull(keys["leaf_at"]);
  const uint64_t pointer = std::stoull(keys["pointer_at"]);
  struct Kind {
    const char* what;
    const char* fsck;
    std::function<void(const std::string&)> make;
  };
  const Kind kinds[] = {
      {"an empty item", "The number of items",
       [&](const std::string& image) {
         const uint64_t length = ReadField(image, item + 24 + 18, 2);
         WriteField(image, item + 24 + 18, 2, 0);
         WriteField(image, leaf + 4, 2, ReadField(image, leaf + 4, 2) + length);
         WriteField(image, pointer + 4, 2, ReadField(image, pointer + 4, 2) - length);
       }},
      {"a leaf's free space", "The free space (8) is incorrect",
       [&](const std::string& image) {
         WriteField(image, leaf + 4, 2, ReadField(image, leaf + 4, 2) + 8);
         WriteField(image, pointer + 4, 2, ReadField(image, pointer + 4, 2) - 8);
       }},
      {"a root one level up", "The level of the node (1) is not correct, (2) expected",
       [&](const std::string& image) {
         WriteField(image, 65536 + 68, 2, ReadField(image, 65536 + 68, 2) + 1);
         const uint64_t root = ReadField(image, 65536 + 8, 4) * 4096;
         WriteField(image, root, 2, ReadField(image, root, 2) + 1);
       }},
  };
  const std::string image = dir.File("damaged.img");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    ASSERT_TRUE(TestSupport::CopyImage(volume.image, image));
    kind.make(image);
    std::string fsck;
    EXPECT_FALSE(FsckClean(image, &fsck));
    EXPECT_NE(fsck.find(kind.fsck), std::string::npos) << fsck;
    const Outcome checked = Check(image);
    EXPECT_EQ(checked.error ? fstest::Text(checked.error) : "", kNode);
  }
}

// A few fixed seeds of the damage sweep (reiserfs_damage_sweep.py, which
// runs thousands outside CI): random damage to stat data, entry heads, item
// and block heads, keys, pointers and names, where reiserfsck and the check
// must agree on every seed.
TEST_F(ReiserFSDamagedObjects, SeededDamageAgreesWithReiserfsck) {
  fstest::RunResult sweep = fstest::Run(
      kSbin + "python3 '" + TestSupport::SourcePath("tests/fs/reiserfs/reiserfs_damage_sweep.py") +
      "' --image '" + volume.image + "' --fsproc '" + OV_FSPROC + "' --work '" + dir.File("") +
      "' --seeds 0:16 --quiet");
  EXPECT_EQ(sweep.exitCode, 0) << sweep.out;
  EXPECT_EQ(sweep.keys["misses"], "0") << sweep.out;
  EXPECT_EQ(sweep.keys["refusals"], "0") << sweep.out;
}

}  // namespace
