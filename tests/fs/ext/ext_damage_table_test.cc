// Inode fields, directory entries, directory indexes and the journal
// superblock damaged with the native tools (debugfs set_inode_field, or dd
// at an offset found in the image): e2fsck -fn reports each kind, the whole
// check refuses it with its error, and a copy is refused before it writes a
// byte of its destination, as is every request that writes to the volume
// itself (a label, the dirty flag, the fix-up). Each kind reports on its
// own: a kind that fails does not hide the kinds after it.
// The index cases damage /big, whose root names index nodes that name the
// leaves.
// Layouts e2fsck -fn calls clean stay clean.
#include <cctype>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include "ext_test_support.h"
#include "fs/framework/copy_refusal.h"
#include "fs/framework/damaged_volume.h"
#include "fs/framework/fs_errors.h"

namespace {

constexpr uint32_t kBlock = 1024;

// The volumes the kinds of damage start from, made once per build tree. A
// tree with a file of indirect blocks, a character device, a FIFO, a socket
// and a directory of 4000 long names that e2fsck -D indexes in two levels.
const char kTree[] =
    "t=$(mktemp -d) && mkdir -p $t/sub $t/big && echo hello > $t/a.txt && "
    "yes data | head -c 300000 > $t/sub/big.bin && "
    "(cd $t/big && seq 1 4000 | sed 's/^/file_with_a_rather_long_name_number_/' | xargs touch) && "
    "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' $t/sock && ";
const char kSpecials[] =
    " && printf 'mknod chr c 1 3\\nmknod fifo p\\n' | debugfs -w IMG && "
    "{ e2fsck -fyD IMG; rm -rf $t; e2fsck -fn IMG; }";

std::string Base(const std::string& name) {
  if (name == "ext3")
    return exttest::SharedImage(
        "damage-ext3-v2.img",
        std::string(kTree) + "mke2fs -q -F -t ext3 -b 1024 -N 8192 -d $t IMG 8M" + kSpecials);
  if (name == "ext4")
    return exttest::SharedImage("damage-ext4-v2.img",
                                std::string(kTree) +
                                    "mke2fs -q -F -t ext4 -b 1024 -N 8192 -O "
                                    "^metadata_csum,^64bit,^huge_file -d $t IMG 8M" +
                                    kSpecials);
  // A journal of 2048 blocks mapped by extents.
  if (name == "ext4j")
    return exttest::SharedImage("damage-ext4-journal-v1.img",
                                "mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum,^64bit -J size=2 "
                                "IMG 8M && e2fsck -fn IMG");
  // Three groups whose descriptors count the inodes never used: the
  // files lie in group 0, the later groups' inodes are all unused.
  if (name == "ext4u")
    return exttest::SharedImage(
        "damage-ext4-uninit-v1.img",
        "t=$(mktemp -d) && mkdir $t/sub && echo hello > $t/a.txt && echo deep > $t/sub/f && "
        "mke2fs -q -F -t ext4 -b 1024 -N 3072 -O ^metadata_csum,^64bit,uninit_bg -d $t IMG 24M && "
        "rm -rf $t && e2fsck -fn IMG");
  // Groups of 2048 blocks of 1 KiB, a quarter of what a bitmap block
  // holds: the rest of each block bitmap is padding. Three groups, the last
  // of 1023 blocks ("ext2g"); or six with flexible groups, groups 1, 3 and
  // 4 uninitialised (their bitmaps mke2fs leaves zero) and 2 and 5 not
  // ("ext4g").
  if (name == "ext2g")
    return exttest::SharedImage("damage-ext2-small-groups-v1.img",
                                "t=$(mktemp -d) && echo hello > $t/a.txt && "
                                "mke2fs -q -F -t ext2 -b 1024 -g 2048 -d $t IMG 5M && rm -rf $t && "
                                "e2fsck -fn IMG");
  if (name == "ext4g")
    return exttest::SharedImage("damage-ext4-small-groups-v1.img",
                                "mke2fs -q -F -t ext4 -b 1024 -g 2048 -N 512 -O "
                                "^metadata_csum,^64bit,uninit_bg IMG 12M && e2fsck -fn IMG");
  // Extended attributes as mke2fs -d writes them: a small value in the
  // inode body (with a hash of 0), larger ones in blocks, one with a name
  // of bytes above 0x7F.
  if (name == "ext4x")
    return exttest::SharedImage(
        "damage-ext4-xattr-v1.img",
        "t=$(mktemp -d) && echo a > $t/a && echo b > $t/b && "
        "setfattr -n user.small -v v1 $t/a && "
        "setfattr -n user.big -v $(head -c 600 /dev/zero | tr '\\0' y) $t/a && "
        "setfattr -n user.big -v $(head -c 600 /dev/zero | tr '\\0' y) $t/b && "
        "setfattr -n \"$(printf 'user.\\351t\\351')\" -v $(head -c 300 /dev/zero | tr '\\0' z) "
        "$t/b && mke2fs -q -F -t ext4 -b 1024 -I 256 -O ^metadata_csum -d $t IMG 4M && rm -rf $t "
        "&& "
        "e2fsck -fn IMG");
  // Descriptors in meta groups, with no resize inode; a journal of 4096
  // blocks of 1 KiB mapped by a block map, its map and size backed up in
  // the superblock.
  if (name == "ext3mbg")
    return exttest::SharedImage(
        "damage-ext3-meta-bg-v1.img",
        "mke2fs -q -F -t ext3 -b 1024 -O meta_bg,^resize_inode IMG 32M && e2fsck -fn IMG");
  // Multiple-mount protection: a protection block the superblock names.
  if (name == "ext4mmp")
    return exttest::SharedImage(
        "damage-ext4-mmp-v1.img",
        "t=$(mktemp -d) && echo hello > $t/a.txt && "
        "mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum,^64bit,mmp -d $t IMG 4M && rm -rf $t && "
        "e2fsck -fn IMG");
  // A revision 0 volume (no feature words) with one small file.
  if (name == "rev0")
    return exttest::SharedImage(
        "damage-ext2-rev0-v1.img",
        "t=$(mktemp -d) && echo hello > $t/a.txt && mke2fs -q -F -r 0 -b 1024 IMG 4M && "
        "debugfs -w -R \"write $t/a.txt a.txt\" IMG && rm -rf $t && e2fsck -fn IMG");
  // Empty ext2 volumes of 1, 2 and 4 KiB blocks ("ext2r1024" ...) in
  // groups small enough that later groups keep descriptor backups, which
  // the resize inode maps as its data.
  if (name.rfind("ext2r", 0) == 0) {
    const std::string size = name.substr(5);
    return exttest::SharedImage(
        "damage-ext2-resize-" + size + "-v1.img",
        "mke2fs -q -F -t ext2 -O resize_inode -b " + size + " -g 1024 IMG 8M && e2fsck -fn IMG");
  }
  // A directory of two blocks without an index, on a volume without file
  // types in its entries.
  return exttest::SharedImage(
      "damage-ext2-nofiletype-v1.img",
      "t=$(mktemp -d) && mkdir $t/d && (cd $t/d && seq 1 60 | sed 's/^/name_number_/' | xargs "
      "touch) && mke2fs -q -F -t ext2 -b 1024 -O ^filetype -d $t IMG 4M && rm -rf $t && "
      "e2fsck -fn IMG");
}

uint64_t Bmap(const std::string& image, const std::string& path, uint64_t logical) {
  const std::string out =
      fstest::Run("debugfs -R 'bmap " + path + " " + std::to_string(logical) + "' '" + image + "'")
          .out;
  return out.empty() ? 0 : std::stoull(out);
}

std::vector<uint8_t> ReadBytes(const std::string& image, uint64_t offset, size_t n) {
  std::vector<uint8_t> bytes(n);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  return bytes;
}

std::vector<uint8_t> ReadBlock(const std::string& image, uint64_t block) {
  return ReadBytes(image, block * kBlock, kBlock);
}

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8;
}
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

// Writes `bytes` at byte `offset` of the image with dd.
void Poke(const std::string& image, uint64_t offset, const std::string& bytes) {
  std::string escaped;
  char octal[8];
  for (unsigned char c : bytes) std::snprintf(octal, sizeof octal, "\\%03o", c), escaped += octal;
  fstest::Run("printf '" + escaped + "' | dd of='" + image +
              "' bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none");
}

// The byte offset in the image of the entry called `name` in block
// `logical` of directory `dir`, walking the entries by their lengths.
uint64_t EntryOffset(const std::string& image, const std::string& dir, uint64_t logical,
                     const std::string& name) {
  const uint64_t block = Bmap(image, dir, logical);
  const std::vector<uint8_t> b = ReadBlock(image, block);
  for (uint32_t at = 0; at + 8 <= kBlock && Le16(b, at + 4) >= 8; at += Le16(b, at + 4))
    if (b[at + 6] == name.size() && std::equal(name.begin(), name.end(), b.begin() + at + 8))
      return block * kBlock + at;
  ADD_FAILURE() << name << " not found in " << dir;
  return 0;
}

using Damage = std::function<void(const std::string& image)>;

Damage Sif(const std::string& commands) {
  return [=](const std::string& image) { exttest::Debugfs(image, commands + "\\n"); };
}
// The byte `at` bytes past the inodes (or blocks) in group `g`'s inode (or
// block) bitmap (its padding, which mke2fs and the kernel set whole) made
// `value`; `at` counts back from the block's end when negative. `kind` is
// "Inode" or "Block".
Damage BitmapPadding(const std::string& kind, uint32_t g, int32_t at, char value) {
  return [=](const std::string& image) {
    const std::string bitmap =
        fstest::Run("dumpe2fs '" + image + "' 2>/dev/null | sed -n 's/^ *" + kind +
                    " bitmap at \\([0-9]*\\).*/\\1/p' | sed -n " + std::to_string(g + 1) + "p")
            .out;
    const std::string perGroup =
        fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null | sed -n 's/^" + kind +
                    "s per group: *//p'")
            .out;
    ASSERT_FALSE(bitmap.empty() || perGroup.empty());
    const uint64_t start = std::stoull(bitmap) * kBlock;
    Poke(image, at < 0 ? start + kBlock + at : start + std::stoull(perGroup) / 8 + at,
         std::string(1, value));
  };
}
// Bytes at `plus` from the start of the entry `name` in `dir`'s block 0.
Damage AtEntry(const std::string& dir, const std::string& name, uint32_t plus,
               const std::string& bytes) {
  return [=](const std::string& image) {
    Poke(image, EntryOffset(image, dir, 0, name) + plus, bytes);
  };
}
// Bytes at `plus` in the index root of /big (its block 0).
Damage AtRoot(uint32_t plus, const std::string& bytes) {
  return
      [=](const std::string& image) { Poke(image, Bmap(image, "/big", 0) * kBlock + plus, bytes); };
}
// Bytes at `plus` in the first index node below the root of /big.
Damage AtNode(uint32_t plus, const std::string& bytes) {
  return [=](const std::string& image) {
    const std::vector<uint8_t> root = ReadBlock(image, Bmap(image, "/big", 0));
    ASSERT_EQ(root[30], 1) << "the index of /big has no level of nodes";
    Poke(image, Bmap(image, "/big", Le32(root, 36)) * kBlock + plus, bytes);
  };
}
// The root's entry count one lower: its last leaf or node is named by none.
Damage DropLastRootEntry() {
  return [](const std::string& image) {
    const uint64_t at = Bmap(image, "/big", 0) * kBlock;
    const uint32_t count = Le16(ReadBlock(image, at / kBlock), 34);
    Poke(image, at + 34, std::string(1, static_cast<char>(count - 1)));
  };
}

// Bytes at `plus` in the journal's superblock (the first block of inode 8).
Damage AtJournal(uint32_t plus, const std::string& bytes) {
  return
      [=](const std::string& image) { Poke(image, Bmap(image, "<8>", 0) * kBlock + plus, bytes); };
}

// The byte offset of `path`'s inode in the image, as debugfs imap names it.
uint64_t InodeOffset(const std::string& image, const std::string& path) {
  const std::string out = fstest::Run("debugfs -R 'imap " + path + "' '" + image + "'").out;
  const size_t block = out.find("located at block "), offset = out.find("offset 0x");
  if (block == std::string::npos || offset == std::string::npos) {
    ADD_FAILURE() << "no inode location for " << path << ": " << out;
    return 0;
  }
  return std::stoull(out.substr(block + 17)) * kBlock + std::stoull(out.substr(offset + 9), 0, 16);
}

// The attribute block of `path`.
uint64_t AttributeBlock(const std::string& image, const std::string& path) {
  const std::string out = fstest::Run("debugfs -R 'stat " + path + "' '" + image + "'").out;
  const size_t at = out.find("File ACL: ");
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 10));
}

// The offset of the attribute entry named `name` (without its "user."
// prefix) among the entries starting at `first` of `area`.
size_t AttributeEntry(const std::vector<uint8_t>& area, size_t first, const std::string& name) {
  for (size_t o = first; o + 16 <= area.size() && Le32(area, o) != 0;
       o += (16 + area[o] + 3) & ~size_t{3})
    if (area[o] == name.size() && std::equal(name.begin(), name.end(), area.begin() + o + 16))
      return o;
  ADD_FAILURE() << "no attribute " << name;
  return 0;
}

// Two attributes of one value in /a.txt's inode body, the second's value
// offset set to the first's: the two share their value's bytes.
Damage SharedValueInTheInode() {
  return [](const std::string& image) {
    exttest::Debugfs(image, "ea_set /a.txt user.a same\\nea_set /a.txt user.b same\\n");
    const uint64_t at = InodeOffset(image, "/a.txt");
    const std::vector<uint8_t> inode = ReadBytes(image, at, 256);
    const size_t first = 128 + Le16(inode, 128) + 4;
    const size_t a = AttributeEntry(inode, first, "a"), b = AttributeEntry(inode, first, "b");
    Poke(image, at + b + 2, std::string(reinterpret_cast<const char*>(&inode[a + 2]), 2));
  };
}

// Two one-byte values in /a.txt's attribute block (the inode body filled
// first), the second moved into the three bytes that round the first up to
// a word: their words overlap, their bytes do not.
Damage ValueInAnotherValuesPadding() {
  return [](const std::string& image) {
    exttest::Debugfs(image, "ea_set /a.txt user.a " + std::string(60, 'a') +
                                "\\nea_set /a.txt user.y q\\nea_set /a.txt user.z r\\n");
    const uint64_t block = AttributeBlock(image, "/a.txt");
    ASSERT_NE(block, 0u) << "no attribute block";
    const std::vector<uint8_t> b = ReadBlock(image, block);
    const size_t y = AttributeEntry(b, 32, "y"), z = AttributeEntry(b, 32, "z");
    const uint32_t into = Le16(b, y + 2) + 1;
    Poke(image, block * kBlock + z + 2,
         std::string{static_cast<char>(into & 255), static_cast<char>(into >> 8)});
    Poke(image, block * kBlock + into, "r");
  };
}

// /a.txt's attribute user.b (in its attribute block when `inBlock`, the
// inode body filled first, else in the inode body) with a hash that is
// neither its name's and value's nor 0.
Damage WrongAttributeHash(bool inBlock) {
  return [=](const std::string& image) {
    exttest::Debugfs(image, (inBlock ? "ea_set /a.txt user.a " + std::string(60, 'a') +
                                           "\\nea_set /a.txt user.b " + std::string(100, 'b')
                                     : std::string("ea_set /a.txt user.b value")) +
                                "\\n");
    uint64_t at = 0;
    if (inBlock) {
      const uint64_t block = AttributeBlock(image, "/a.txt");
      ASSERT_NE(block, 0u) << "no attribute block";
      at = block * kBlock + AttributeEntry(ReadBlock(image, block), 32, "b");
    } else {
      const uint64_t inode = InodeOffset(image, "/a.txt");
      const std::vector<uint8_t> body = ReadBytes(image, inode, 256);
      at = inode + AttributeEntry(body, 128 + Le16(body, 128) + 4, "b");
    }
    Poke(image, at + 12, "\x5a\x5a\x5a\x5a");
  };
}

// The hash of /b's attribute named "\351t\351" in its attribute block
// rewritten as a writer that reads name bytes as signed chars computes it
// (mke2fs reads them as unsigned), by a script of its own.
Damage SignedNameHash() {
  return [](const std::string& image) {
    const uint64_t block = AttributeBlock(image, "/b");
    ASSERT_NE(block, 0u) << "no attribute block";
    const fstest::RunResult r = fstest::Run(
        "python3 - '" + image + "' " + std::to_string(block * kBlock) + " " +
        std::to_string(kBlock) +
        " <<'EOF'\n"
        "import struct, sys\n"
        "path, at, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
        "f = open(path, 'r+b'); f.seek(at); b = f.read(size)\n"
        "o = 32\n"
        "while struct.unpack_from('<I', b, o)[0]:\n"
        "    n, _, offs, _, size_, _ = struct.unpack_from('<BBHIII', b, o)\n"
        "    name = b[o + 16:o + 16 + n]\n"
        "    if name == b'\\xe9t\\xe9':\n"
        "        h = 0\n"
        "        for c in name:\n"
        "            c = c - 256 if c > 127 else c\n"
        "            h = ((h << 5) ^ (h >> 27) ^ (c & 0xFFFFFFFF)) & 0xFFFFFFFF\n"
        "        v = b[offs:offs + (size_ + 3) // 4 * 4]\n"
        "        for w in struct.unpack('<%dI' % (len(v) // 4), v):\n"
        "            h = ((h << 16) ^ (h >> 16) ^ w) & 0xFFFFFFFF\n"
        "        f.seek(at + o + 12); f.write(struct.pack('<I', h)); print('rewritten')\n"
        "    o += (16 + n + 3) & ~3\n"
        "EOF\n");
    ASSERT_EQ(r.out, "rewritten\n");
  };
}

// The inode number of `path`, as debugfs stat names it.
uint32_t InodeOf(const std::string& image, const std::string& path) {
  const std::string stat = fstest::Run("debugfs -R 'stat " + path + "' '" + image + "'").out;
  return stat.size() > 7 ? static_cast<uint32_t>(std::stoul(stat.substr(7))) : 0;
}

// The user quota inode named as /a.txt's inode.
Damage QuotaInodeOnAFileInUse() {
  return [](const std::string& image) {
    exttest::Debugfs(image,
                     "ssv usr_quota_inum " + std::to_string(InodeOf(image, "/a.txt")) + "\\n");
  };
}
// One reserved descriptor block fewer than the resize inode names: the
// block the superblock gives up stays marked used, owned by nothing.
Damage FewerReservedDescriptorBlocks() {
  return [](const std::string& image) {
    const std::string out = fstest::Run("dumpe2fs -h '" + image +
                                        "' 2>/dev/null | sed -n 's/^Reserved GDT blocks: *//p'")
                                .out;
    ASSERT_FALSE(out.empty()) << "no reserved descriptor blocks";
    exttest::Debugfs(image,
                     "ssv reserved_gdt_blocks " + std::to_string(std::stoul(out) - 1) + "\\n");
  };
}
// The resize inode's size set `delta` bytes from the start of the last
// block it maps as data (the last descriptor backup), in blocks of
// `blockSize` bytes.
Damage ResizeInodeSizeFromLastBackup(uint64_t blockSize, int64_t delta) {
  return [=](const std::string& image) {
    const std::string stat = fstest::Run("debugfs -R 'stat <7>' '" + image + "'").out;
    uint64_t last = 0;
    for (size_t at = stat.find('('); at != std::string::npos; at = stat.find('(', at + 1))
      if (std::isdigit(static_cast<unsigned char>(stat[at + 1])))
        last = std::max<uint64_t>(last, std::stoull(stat.substr(at + 1)));
    ASSERT_NE(last, 0u) << "the resize inode maps no backup";
    exttest::Debugfs(image, "sif <7> size " + std::to_string(last * blockSize + delta) + "\\n");
  };
}
// The magic of the multiple-mount protection block zeroed.
Damage ProtectionBlockWithoutMagic() {
  return [](const std::string& image) {
    const std::string out =
        fstest::Run("dumpe2fs -h '" + image + "' 2>/dev/null | sed -n 's/^MMP block number: *//p'")
            .out;
    ASSERT_FALSE(out.empty()) << "no protection block";
    Poke(image, std::stoull(out) * kBlock, std::string(4, '\0'));
  };
}

struct Case {
  const char* what;
  const char* base;
  Damage damage;
  uint32_t code;  // 0: e2fsck -fn and the check call it clean
  // What e2fsck -fn says of a kind it names without counting it as an
  // error (its exit status stays 0); null where the status tells.
  const char* e2fsckSays = nullptr;
  // Damage e2fsck -fn passes over that the kernel refuses to mount: a
  // read-only loop mount judges it.
  bool kernelRefuses = false;
};

// Whether e2fsck -fn reports the damage of `c`.
bool E2fsckSees(const std::string& image, const Case& c) {
  if (c.kernelRefuses) {
    exttest::LoopMount m(image, image + ".mnt", "ro");
    return !m.mounted() && m.reason().find("wrong fs type") != std::string::npos;
  }
  const fstest::RunResult r = fstest::Run("e2fsck -fn '" + image + "' 2>&1");
  if (c.e2fsckSays != nullptr) return r.out.find(c.e2fsckSays) != std::string::npos;
  return r.exitCode != 0;
}

class ExtDamageTable : public ::testing::Test {
 protected:
  // A copy of the base image damaged as `c` says.
  std::string Damaged(const Case& c) {
    const std::string base = Base(c.base);
    EXPECT_FALSE(base.empty()) << c.base;
    const std::string image = dir_.File("damaged.img");
    fstest::Run("cp --sparse=always '" + base + "' '" + image + "'");
    c.damage(image);
    return image;
  }
  // A destination of random bytes for copies that must be refused before
  // their first write.
  std::string RandomDestination() {
    const std::string dst = dir_.File("dst.img");
    fstest::WriteRandomFile(dst, kDestination, 7);
    destinationBefore_ = fstest::Sha256(dst, 0, kDestination);
    return dst;
  }
  // Whether `dst` still holds the bytes RandomDestination wrote; they are
  // written again where it does not, so that the next case starts from them.
  bool DestinationKept(const std::string& dst) {
    if (fstest::Sha256(dst, 0, kDestination) == destinationBefore_) return true;
    fstest::WriteRandomFile(dst, kDestination, 7);
    return false;
  }
  static constexpr uint64_t kDestination = 8 << 20;
  std::string destinationBefore_;
  fstest::ScratchDir dir_;
};

// The kinds of damage of one family of structures. Each family is a test
// case of its own, so that they run side by side; every family shares the
// base volumes.
std::vector<Case> Kinds(const std::string& family) {
  const std::string big = "/sub/big.bin";
  if (family == "InodeFields")
    return {
        // Found by the seeded sweep: the kernel cannot open such a file
        // ("No data available").
        {"encrypt flag on a volume without encryption", "ext2nft",
         Sif("sif /d/name_number_7 flags 0x800"), resizer::kErrCorruptInode},
        {"encrypt flag on a folder", "ext2nft", Sif("sif /d flags 0x800"),
         resizer::kErrCorruptInode},
        {"size past what a block map addresses", "ext3",
         Sif("sif /a.txt size 13546827679130452038"), resizer::kErrInvalidFileSize},
        {"size past what extents address", "ext4", Sif("sif /a.txt size 13546827679130452038"),
         resizer::kErrInvalidFileSize},
        {"blocks mapped past the size", "ext3", Sif("sif " + big + " size 1000"),
         resizer::kErrInvalidFileSize},
        {"extents past the size", "ext4", Sif("sif " + big + " size 1000"),
         resizer::kErrInvalidFileSize},
        // An extent node holds as many entries as its bytes do, or two
        // fewer (found by the sweep in an index's child, ext4 605).
        {"extent root's capacity of one entry", "ext4", Sif("sif /a.txt block[1] 1"),
         resizer::kErrCorruptInode},
        {"i_blocks_hi without huge_file", "ext3", Sif("sif /a.txt blocks_hi 1"),
         resizer::kErrCorruptInode},
        {"i_blocks_hi without huge_file (ext4)", "ext4", Sif("sif /a.txt blocks_hi 1"),
         resizer::kErrCorruptInode},
        {"i_file_acl_high without 64bit", "ext3", Sif("sif /a.txt file_acl_hi 1"),
         resizer::kErrCorruptInode},
        {"i_file_acl_high without 64bit (ext4)", "ext4", Sif("sif /a.txt file_acl_hi 1"),
         resizer::kErrCorruptInode},
        {"inline-data flag without the feature", "ext3", Sif("sif /a.txt flags 0x10000000"),
         resizer::kErrCorruptInode},
        {"extents flag without the feature", "ext3", Sif("sif /a.txt flags 0x80000"),
         resizer::kErrCorruptInode},
        {"index flag on a file", "ext3", Sif("sif /a.txt flags 0x1000"), resizer::kErrCorruptInode},
        {"index flag without dir_index", "ext3", Sif("feature -dir_index"),
         resizer::kErrCorruptInode},
        {"extra inode size past the inode", "ext3", Sif("sif /a.txt extra_isize 146"),
         resizer::kErrCorruptInode},
        {"extra inode size not a whole word", "ext4", Sif("sif /a.txt extra_isize 6"),
         resizer::kErrCorruptInode},
        // The resize inode is a file to e2fsck, its size within what a block
        // map addresses (short of its blocks it is clean, below).
        {"resize inode's size past what a block map addresses", "ext3",
         Sif("sif <7> size_hi 0xffffffff"), resizer::kErrInvalidFileSize},
    };
  if (family == "ExtendedAttributes")
    return {
        {"attribute values sharing bytes in the inode body", "ext3", SharedValueInTheInode(),
         resizer::kErrCorruptAttributeList},
        {"attribute value inside another's padding in a block", "ext3",
         ValueInAnotherValuesPadding(), resizer::kErrCorruptAttributeList},
        // Each entry's hash of its name and value, which e2fsck computes; in
        // the inode body a hash of 0 stands for none.
        {"attribute block entry with a wrong hash", "ext4", WrongAttributeHash(true),
         resizer::kErrCorruptAttributeList},
        {"attribute entry in the inode body with a wrong hash", "ext4", WrongAttributeHash(false),
         resizer::kErrCorruptAttributeList},
    };
  if (family == "BlockMapsAndGroups")
    return {
        // Block maps the block count leaves out (the bad-block inode's and an
        // empty file's), which e2fsck walks all the same.
        {"bad-block inode naming a block past the volume", "ext3", Sif("sif <1> block[0] 100000"),
         resizer::kErrInvalidBlockList},
        {"bad-block inode naming a block bitmap", "ext3",
         [](const std::string& image) {
           const std::string bitmap =
               fstest::Run("dumpe2fs '" + image +
                           "' | sed -n 's/^ *Block bitmap at \\([0-9]*\\).*/\\1/p' | head -1")
                   .out;
           ASSERT_FALSE(bitmap.empty());
           exttest::Debugfs(image, "sif <1> block[0] " + bitmap);
         },
         resizer::kErrInvalidBlockList},
        {"empty file naming a free block", "ext3",
         Sif("write /dev/null empty\\nsif /empty block[6] 7000"), resizer::kErrInvalidBlockList},
        {"empty file naming a block in use", "ext3",
         [](const std::string& image) {
           exttest::Debugfs(image, "write /dev/null empty\\nsif /empty block[IND] " +
                                       std::to_string(Bmap(image, "/sub/big.bin", 0)) + "\\n");
         },
         resizer::kErrInvalidBlockList},
        // Group descriptors' counts of never-used inodes (the inode bitmap of
        // a group whose inodes are all unused is not read).
        {"entry naming an inode in its group's never-used inodes", "ext4u",
         Sif("set_bg 0 itable_unused 1012\\nset_bg 0 checksum calc"),
         resizer::kErrCorruptInodeBitmap},
        {"more never-used inodes than a group has", "ext4u",
         Sif("set_bg 1 itable_unused 1025\\nset_bg 1 checksum calc"),
         resizer::kErrCorruptInodeBitmap, "invalid unused inodes count"},
        // Group descriptors' counts against their bitmaps.
        {"group counting free blocks its bitmap marks used", "ext3",
         Sif("set_bg 0 free_blocks_count 100"), resizer::kErrCorruptGroupDescriptor},
        {"uninitialised group counting fewer free blocks than it has", "ext4u",
         Sif("set_bg 1 free_blocks_count 8000\\nset_bg 1 checksum calc"),
         resizer::kErrCorruptGroupDescriptor},
        {"group counting free inodes its bitmap marks used", "ext4u",
         Sif("set_bg 0 free_inodes_count 1000\\nset_bg 0 checksum calc"),
         resizer::kErrCorruptGroupDescriptor},
        {"group counting directories it does not hold", "ext3", Sif("set_bg 0 used_dirs_count 1"),
         resizer::kErrCorruptGroupDescriptor},
        // The padding past a group's inodes in its inode bitmap (e2fsck:
        // "Padding at end of inode bitmap is not set"), in every bitmap it
        // reads (not that of a group whose inodes are never used, which
        // mke2fs leaves zero).
        {"inode bitmap padding with a clear bit", "ext2nft", BitmapPadding("Inode", 0, 600, '\x30'),
         resizer::kErrCorruptInodeBitmap},
        {"inode bitmap padding with its last bit clear", "ext4u",
         BitmapPadding("Inode", 0, -1, '\x7f'), resizer::kErrCorruptInodeBitmap},
        // The same past a group's blocks in its block bitmap, where a group
        // holds fewer blocks than the bitmap block has bits: e2fsck reads
        // every block bitmap but an uninitialised group's, the last group's
        // too.
        {"block bitmap padding with a clear byte", "ext2g", BitmapPadding("Block", 1, 0, '\0'),
         resizer::kErrCorruptBlockBitmap},
        {"last group's block bitmap padding with its last bit clear", "ext2g",
         BitmapPadding("Block", 2, -1, '\x7f'), resizer::kErrCorruptBlockBitmap},
        {"initialised group's block bitmap padding with a clear bit", "ext4g",
         BitmapPadding("Block", 2, 50, '\xfb'), resizer::kErrCorruptBlockBitmap},
    };
  if (family == "SpecialFilesAndLinks")
    return {
        {"socket with blocks", "ext3", Sif("sif /sock blocks 2"), resizer::kErrCorruptInode},
        {"character device with a size", "ext3", Sif("sif /chr size 10"),
         resizer::kErrCorruptInode},
        {"FIFO with an extent tree", "ext4", Sif("sif /fifo flags 0x80000"),
         resizer::kErrCorruptInode},
        {"immutable character device holding more than its number", "ext3",
         Sif("sif /chr flags 0x10\\nsif /chr block[4] 5"), resizer::kErrCorruptInode},
        {"append-only FIFO with an indirect block", "ext3",
         Sif("sif /fifo flags 0x20\\nsif /fifo block[IND] 1"), resizer::kErrCorruptInode},
        {"root with more links than entries", "ext3", Sif("sif <2> links_count 9"),
         resizer::kErrInconsistentLinkCount},
        // One link marks a directory of more than 65000 under dir_nlink.
        {"directory of two links marked as one of too many", "ext4", Sif("sif /sub links_count 1"),
         resizer::kErrInconsistentLinkCount},
        // e2fsck offers to clear the mark (its exit status stays 0).
        {"FIFO marked immutable", "ext3", Sif("sif /fifo flags 0x10"), resizer::kErrCorruptInode,
         "immutable"},
        {"symbolic link marked append-only", "ext3",
         Sif("symlink /lnk a.txt\\nsif /lnk flags 0x20"), resizer::kErrCorruptInode, "immutable"},
        // A link's size against its target: kept in the block map, or in a
        // block of its own.
        {"link in the block map shorter than its target", "ext3",
         Sif("symlink /lnk a.txt\\nsif /lnk size 2"), resizer::kErrCorruptInode},
        {"link in the block map of 60 bytes", "ext3", Sif("symlink /lnk a.txt\\nsif /lnk size 60"),
         resizer::kErrCorruptInode},
        {"link in a block shorter than its target", "ext3",
         Sif("symlink /lnk " + std::string(100, 'x') + "\\nsif /lnk size 99"),
         resizer::kErrCorruptInode},
        {"link whose size has a high word", "ext3", Sif("symlink /lnk a.txt\\nsif /lnk size_hi 1"),
         resizer::kErrCorruptInode},
        {"link in a block as long as the block", "ext3",
         Sif("symlink /lnk " + std::string(100, 'x') + "\\nsif /lnk size 1024"),
         resizer::kErrCorruptInode},
    };
  if (family == "DirectoryEntries")
    return {
        {"entry type unlike the inode's mode", "ext3", Sif("sif /chr mode 060644"),
         resizer::kErrCorruptDirectory},
        {"entry type beyond the known types", "ext3", AtEntry("/", "a.txt", 7, "\x09"),
         resizer::kErrCorruptDirectory},
        {"\".\" typed as a regular file", "ext3", AtEntry("/", ".", 7, "\x01"),
         resizer::kErrCorruptDirectory},
        // Found by the sweep (ext4 1730): the parent's link count one lower
        // makes the counts agree with the hidden entry.
        {"\".\" spanning the first block, hiding \"..\"", "ext3",
         [](const std::string& image) {
           AtEntry("/lost+found", ".", 4, std::string("\0\4", 2))(image);
           const std::string stat = fstest::Run("debugfs -R 'stat /' '" + image + "'").out;
           const size_t at = stat.find("Links: ");
           ASSERT_NE(at, std::string::npos) << stat;
           exttest::Debugfs(image, "sif / links_count " +
                                       std::to_string(std::stoul(stat.substr(at + 7)) - 1) + "\\n");
         },
         resizer::kErrCorruptDirectory},
        {"entry type without the file-type feature", "ext2nft",
         [](const std::string& image) {
           Poke(image, EntryOffset(image, "/d", 0, "name_number_1") + 7, "\x01");
         },
         resizer::kErrCorruptDirectory},
        {"two entries of one name", "ext3", AtEntry("/", "chr", 8, "big"),
         resizer::kErrCorruptDirectory},
        {"a second \".\"", "ext3", AtEntry("/", "a.txt", 6, std::string("\x01\x01.", 3)),
         resizer::kErrCorruptDirectory},
        {"a second \"..\"", "ext3", AtEntry("/", "a.txt", 6, std::string("\x02\x01..", 4)),
         resizer::kErrCorruptDirectory},
        {"entry naming its own directory", "ext3",
         [](const std::string& image) {
           const std::string stat = fstest::Run("debugfs -R 'stat /sub' '" + image + "'").out;
           const uint32_t sub = std::stoul(stat.substr(7));
           Poke(image, EntryOffset(image, "/sub", 0, "big.bin"),
                std::string{static_cast<char>(sub & 255), static_cast<char>(sub >> 8), 0, 0});
         },
         resizer::kErrCorruptDirectory},
        {"entry naming the root", "ext3",
         [](const std::string& image) {
           Poke(image, EntryOffset(image, "/sub", 0, "big.bin"), std::string("\x02\0\0\0", 4));
         },
         resizer::kErrCorruptDirectory},
        {"entry naming a reserved inode", "ext3",
         AtEntry("/", "a.txt", 0, std::string("\x07\0\0\0", 4)), resizer::kErrCorruptDirectory},
        {"directory with a hole", "ext3",
         [](const std::string& image) {
           const uint64_t third = Bmap(image, "/lost+found", 3);
           exttest::Debugfs(image,
                            "sif /lost+found block[3] 0\\nsif /lost+found blocks 22\\nfreeb " +
                                std::to_string(third) + "\\n");
         },
         resizer::kErrCorruptDirectory},
    };
  if (family == "HashedIndex")
    return {
        // The hashed index of /big (root header at 24, count and limit at 32).
        {"index entry naming a block past the directory", "ext3", AtRoot(44, "\xff\xff"),
         resizer::kErrCorruptIndex},
        {"index root with an unknown hash version", "ext3", AtRoot(28, "\x07"),
         resizer::kErrCorruptIndex},
        {"index root with a wrong limit", "ext3", AtRoot(32, "\x70"), resizer::kErrCorruptIndex},
        {"index root with a non-zero reserved field", "ext3", AtRoot(24, "\x01"),
         resizer::kErrCorruptIndex},
        {"index deeper than the volume allows", "ext3", AtRoot(30, "\x02"),
         resizer::kErrCorruptIndex},
        {"index block no entry names", "ext3", DropLastRootEntry(), resizer::kErrCorruptIndex},
        {"block named by two index entries", "ext3",
         [](const std::string& image) {
           const uint64_t root = Bmap(image, "/big", 0) * kBlock;
           const std::vector<uint8_t> b = ReadBlock(image, root / kBlock);
           Poke(image, root + 44, std::string(reinterpret_cast<const char*>(&b[36]), 4));
         },
         resizer::kErrCorruptIndex},
        {"index node with a wrong limit", "ext3", AtNode(8, "\x70"), resizer::kErrCorruptIndex},
        {"leaf holding names below its entry's hash", "ext3",
         [](const std::string& image) {
           // The node's second entry takes the third one's hash.
           const std::vector<uint8_t> root = ReadBlock(image, Bmap(image, "/big", 0));
           const uint64_t node = Bmap(image, "/big", Le32(root, 36));
           const std::vector<uint8_t> b = ReadBlock(image, node);
           Poke(image, node * kBlock + 16, std::string(reinterpret_cast<const char*>(&b[24]), 4));
         },
         resizer::kErrCorruptIndex},
        {"index node hashes out of order", "ext3", AtNode(19, "\xff"), resizer::kErrCorruptIndex},
    };
  if (family == "JournalSuperblock")
    return {
        // The journal superblock (big-endian; the block type at 4, the block
        // size at 12, the journal's length at 16, version 2's feature words
        // at 36 and its user count at 64).
        {"version 1 journal superblock with version 2 fields", "ext3", AtJournal(7, "\x03"),
         resizer::kErrCorruptInode, "invalid V2 journal superblock fields (from V1 journal)"},
        {"journal inode marked as holding inline data", "ext4", Sif("sif <8> flags 0x10080000"),
         resizer::kErrCorruptInode},
        {"journal superblock without its magic", "ext3", AtJournal(0, std::string(1, '\0')),
         resizer::kErrCorruptInode},
        {"journal longer than its inode", "ext3", AtJournal(18, "\x10"), resizer::kErrCorruptInode},
        // The journal has no read-only feature of its own: any bit there is
        // one e2fsck does not know ("unknown read-only feature flag set").
        {"journal superblock with a read-only feature", "ext3", AtJournal(47, "\x01"),
         resizer::kErrCorruptInode},
        // A journal inside its volume serves that volume alone ("multiple
        // filesystem users").
        {"journal superblock naming two users", "ext3", AtJournal(67, "\x02"),
         resizer::kErrCorruptInode},
        // Of the incompatible features only revocation, 64-bit block numbers
        // and asynchronous commits belong to a volume without metadata
        // checksums.
        {"journal superblock with checksum version 2", "ext3", AtJournal(43, "\x08"),
         resizer::kErrCorruptInode},
        {"journal superblock with an unknown incompatible feature", "ext4", AtJournal(43, "\x40"),
         resizer::kErrCorruptInode},
        // An error the kernel recorded when it aborted the journal (-EIO):
        // e2fsck tries to move it into the superblock even under -n.
        {"journal superblock recording an error", "ext3", AtJournal(32, "\xff\xff\xff\xfb"),
         resizer::kErrUnfinishedTransactions, "Error writing block"},
        {"journal superblock recording an error (ext4)", "ext4", AtJournal(35, "\x01"),
         resizer::kErrUnfinishedTransactions, "Error writing block"},
        // A log start without the superblock's recovery flag: e2fsck asks
        // whether to run the journal all the same.
        {"log start without the recovery flag", "ext3", AtJournal(31, "\x01"),
         resizer::kErrUnfinishedTransactions, "journal has data"},
        {"log start past the journal without the recovery flag", "ext4",
         AtJournal(28, "\xff\xff\xff\xff"), resizer::kErrUnfinishedTransactions,
         "journal has data"},
    };
  // The journal inode: a regular file whose blocks e2fsck and the kernel
  // read through its map.
  if (family == "JournalInode")
    return {
        {"encrypted", "ext4", Sif("sif <8> flags 0x80800"), resizer::kErrCorruptInode},
        {"encrypted, indexed, immutable and more", "ext4", Sif("sif <8> flags 0x87900"),
         resizer::kErrCorruptInode},
        {"index flag", "ext4", Sif("sif <8> flags 0x81000"), resizer::kErrCorruptInode},
        {"extents flag without the feature", "ext3", Sif("sif <8> flags 0x80000"),
         resizer::kErrCorruptInode},
        // A size past the blocks the map names sends e2fsck to the
        // superblock's backup, which must fit them too.
        {"size past its blocks with a backup of that size", "ext3mbg",
         Sif("sif <8> size 4198400\\nssv jnl_blocks[16] 4198400"), resizer::kErrCorruptInode},
        // The kernel loads no log shorter than 1024 blocks; e2fsck passes it.
        {"journal superblock's length below 1024 blocks", "ext4",
         AtJournal(16, std::string("\x00\x00\x03\xff", 4)), resizer::kErrCorruptInode, nullptr,
         true},
        // e2fsck has no such fallback for a journal of extents.
        {"extents' size past its blocks", "ext4", Sif("sif <8> size 0x7fffffff"),
         resizer::kErrCorruptInode},
        // The kernel will not mount a volume whose journal is both in an
        // inode and on a device.
        {"journal device named beside the journal inode", "ext3", Sif("ssv journal_dev 1"),
         resizer::kErrInvalidFileSystem, nullptr, true},
    };
  // The resize inode is a regular file to e2fsck, its size not short of
  // the last block it maps (found by the sweep, ext2 1032), whatever the
  // block size.
  if (family == "ResizeInode")
    return {
        {"size short of the last backup, 1 KiB blocks", "ext2r1024",
         ResizeInodeSizeFromLastBackup(1024, -1), resizer::kErrInvalidFileSize},
        {"size short of the last backup, 2 KiB blocks", "ext2r2048",
         ResizeInodeSizeFromLastBackup(2048, -1), resizer::kErrInvalidFileSize},
        {"size short of the last backup, 4 KiB blocks", "ext2r4096",
         ResizeInodeSizeFromLastBackup(4096, -1), resizer::kErrInvalidFileSize},
        {"no file type", "ext2r2048", Sif("sif <7> mode 0"), resizer::kErrCorruptInode,
         "Resize inode not valid"},
        // Found by the sweep (ext3 1663).
        {"marked as mapped by extents without the feature", "ext3", Sif("sif <7> flags 0x80000"),
         resizer::kErrCorruptInode},
    };
  if (family == "SuperblockAndGroups")
    return {
        {"descriptor size not a power of two", "ext3", Sif("ssv desc_size 48"),
         resizer::kErrInvalidFileSystem},
        {"flexible groups of 2^32 groups, without the feature", "ext3",
         Sif("ssv log_groups_per_flex 32"), resizer::kErrInvalidFileSystem},
        {"extra inode size kept not a whole word", "ext4x", Sif("ssv min_extra_isize 33"),
         resizer::kErrInvalidFileSystem, "Bad required extra isize"},
        {"extra inode size wanted past the inode", "ext4x", Sif("ssv want_extra_isize 132"),
         resizer::kErrInvalidFileSystem, "Bad desired extra isize"},
        // Without the journal feature no inode is the journal, and inode 8
        // holds nothing (e2fsck offers to clear a journal left there).
        {"journal inode named on a volume without a journal", "ext2nft", Sif("ssv journal_inum 12"),
         resizer::kErrCorruptInode},
        {"empty inode 8 named as the journal", "ext2nft", Sif("ssv journal_inum 8"),
         resizer::kErrCorruptInode},
        {"journal left in inode 8 when the feature was switched off", "ext3",
         Sif("feature -has_journal"), resizer::kErrCorruptInode, "a journal is present"},
        {"journal left in inode 8 that no field names", "ext3",
         Sif("feature -has_journal\\nssv journal_inum 0"), resizer::kErrCorruptInode},
        // Inode 8 without a journal and the quota inodes are judged by
        // their links and blocks, the other reserved inodes by their mode
        // (e2fsck: "has invalid mode"); the modes it takes stay clean
        // (WhatE2fsckAcceptsStaysClean).
        {"inode 8 without a journal, linked", "ext2nft", Sif("sif <8> links_count 1"),
         resizer::kErrCorruptInode},
        {"inode 8 without a journal, naming a first block", "ext2nft", Sif("sif <8> block[0] 100"),
         resizer::kErrCorruptInode},
        {"quota inode 3 with blocks", "ext2nft", Sif("sif <3> blocks 2"),
         resizer::kErrCorruptInode},
        {"reserved inode 9 with a file's mode", "ext2nft", Sif("sif <9> mode 0100644"),
         resizer::kErrCorruptInode},
        {"reserved inode 6 with a link's mode", "ext2nft", Sif("sif <6> mode 0120777"),
         resizer::kErrCorruptInode},
        {"boot loader inode 5 with a folder's mode", "ext2nft", Sif("sif <5> mode 040755"),
         resizer::kErrCorruptInode},
        // Quota inodes, which e2fsck honours without the quota feature.
        {"quota inode that is a file in use", "ext3", QuotaInodeOnAFileInUse(),
         resizer::kErrCorruptInode},
        {"project quota inode among the reserved inodes", "ext3", Sif("ssv prj_quota_inum 5"),
         resizer::kErrCorruptInode, "Invalid project quota inode"},
        {"quota inode past the inode count", "ext2nft", Sif("ssv grp_quota_inum 900000"),
         resizer::kErrCorruptInode, "Invalid group quota inode"},
        // Group marks that only descriptor checksums allow.
        {"group marked uninitialised without descriptor checksums", "ext3", Sif("set_bg 0 flags 2"),
         resizer::kErrCorruptGroupDescriptor, "marked uninitialized without feature set"},
        {"never-used inodes counted without descriptor checksums", "ext3",
         Sif("set_bg 0 itable_unused 5"), resizer::kErrCorruptGroupDescriptor,
         "marked uninitialized without feature set"},
        {"fewer reserved descriptor blocks than the resize inode names", "ext3",
         FewerReservedDescriptorBlocks(), resizer::kErrCorruptInode},
        {"no reserved descriptor blocks while the resize inode names some", "ext3",
         Sif("ssv reserved_gdt_blocks 0"), resizer::kErrCorruptInode},
        // Multiple-mount protection (the feature makes the volume an ext4
        // one).
        {"multiple-mount protection without its block", "ext3", Sif("feature mmp"),
         resizer::kErrInvalidFileSystem},
        {"protection block without its magic", "ext4mmp", ProtectionBlockWithoutMagic(),
         resizer::kErrInvalidFileSystem},
        // A regular file of 2^31 bytes or more needs the large-file
        // feature, on a revision 0 volume too: e2fsck names the missing
        // flag ("contains large files, but lacks LARGE_FILE flag"). Such
        // volumes were called clean and a label was written over them.
        {"file of 4 GiB and more without the large-file flag", "ext3",
         Sif("feature -large_file\\nsif /a.txt size_hi 1"), resizer::kErrInvalidFileSystem},
        {"file of 2 GiB without the large-file flag", "ext4",
         Sif("feature -large_file\\nsif /sub/big.bin size 2147483648"),
         resizer::kErrInvalidFileSystem},
        {"file of 3 GiB on a revision 0 volume", "rev0", Sif("sif /a.txt size 3221225472"),
         resizer::kErrInvalidFileSystem},
        // The resize inode of 4 KiB blocks has a size past 4 GiB, which
        // e2fsck counts as a large file too.
        {"resize inode of 4 KiB blocks without the large-file flag", "ext2r4096",
         Sif("feature -large_file"), resizer::kErrInvalidFileSystem},
    };
  return {};
}

class ExtDamageTableFamily : public ExtDamageTable,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ExtDamageTableFamily, EachKindIsSeenAndNoCopyCarriesIt) {
  const std::vector<Case> cases = Kinds(GetParam());
  ASSERT_FALSE(cases.empty()) << GetParam();
  // Every copy is refused before its first write: a destination of random
  // bytes keeps every byte through all of them, and a copy onto the source
  // itself leaves it as it was.
  const std::string dst = RandomDestination();
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Damaged(c);
    if (!E2fsckSees(image, c)) {
      ADD_FAILURE() << "e2fsck -fn does not see it";
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", c.code);
    fstest::RunResult check = fstest::FsProc("check '" + image + "'");
    EXPECT_EQ(check.keys["result"], hex) << check.out;
    EXPECT_EQ(check.keys["verdict"], "errors");
    fstest::RunResult copy = fstest::FsProc("copy '" + image + "' '" + dst + "'");
    EXPECT_EQ(copy.exitCode, 1);
    EXPECT_EQ(copy.keys["result"], hex);
    EXPECT_TRUE(DestinationKept(dst)) << "the refused copy wrote";
    const std::string source = fstest::Sha256(image, 0, fstest::FileBytes(image));
    fstest::RunResult itself = fstest::FsProc("copy '" + image + "' '" + image + "'");
    EXPECT_EQ(itself.keys["result"], hex) << itself.out;
    EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), source)
        << "the refused copy onto itself wrote";
    // The other requests that write, on the family's first kind (on every
    // kind under OV_FULL_TABLES).
    if (first || fstest::EveryRowTakesEveryWrite())
      fstest::ExpectEveryWriteToItRefuses(image, check.keys["message"]);
    first = false;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExtDamageTableFamily,
                         ::testing::Values("InodeFields", "ExtendedAttributes",
                                           "BlockMapsAndGroups", "SpecialFilesAndLinks",
                                           "DirectoryEntries", "HashedIndex", "JournalSuperblock",
                                           "JournalInode", "ResizeInode", "SuperblockAndGroups"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A superblock that still says ext (its magic, and the features of a
// class) but fails its checks: detection ends with "Invalid format." and
// every request refuses the volume, where detection once went on and the
// copy took the volume for raw sectors, its damage and all.
TEST_F(ExtDamageTable, DamagedSuperblockIsRefusedNotCopiedRaw) {
  const Case cases[] = {
      {"no inodes per group", "ext3", Sif("ssv inodes_per_group 0"),
       resizer::kErrInvalidFileSystem},
      {"blocks past 64 KiB", "ext3", Sif("ssv log_block_size 9"), resizer::kErrInvalidFileSystem},
      {"first inode among the reserved ones", "ext4", Sif("ssv first_ino 3"),
       resizer::kErrInvalidFileSystem},
      {"no blocks", "ext4", Sif("ssv blocks_count 0"), resizer::kErrInvalidFileSystem},
      // Found by the sweep (ext3 1025).
      {"revision 0 with feature flags", "ext3", Sif("ssv rev_level 0"),
       resizer::kErrInvalidFileSystem},
      // The journal feature makes the volume an ext3 one, without a journal.
      {"journal feature on a volume without a journal", "ext2nft", Sif("feature has_journal"),
       resizer::kErrInvalidFileSystem},
  };
  const std::string dst = RandomDestination();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Damaged(c);
    EXPECT_TRUE(E2fsckSees(image, c));
    fstest::RunResult check = fstest::FsProc("check '" + image + "'");
    EXPECT_EQ(check.keys["verdict"], "errors") << check.out;
    EXPECT_EQ(check.keys["message"], "Invalid format.");
    fstest::RunResult copy = fstest::FsProc("copy '" + image + "' '" + dst + "'");
    EXPECT_EQ(copy.keys["result"], "0x70005") << copy.out;
    EXPECT_TRUE(DestinationKept(dst)) << "the refused copy wrote";
    fstest::ExpectEveryWriteToItRefuses(image, "Invalid format.");
  }
}

TEST_F(ExtDamageTable, WhatE2fsckAcceptsStaysClean) {
  const Case cases[] = {
      {"the base volumes", "ext3", Sif(""), 0},
      {"the base volumes", "ext4", Sif(""), 0},
      {"the base volumes", "ext2nft", Sif(""), 0},
      {"the base volumes", "ext4u", Sif(""), 0},
      {"the base volumes", "ext2g", Sif(""), 0},
      // e2fsck reads no block bitmap of an uninitialised group, its padding
      // neither.
      {"an uninitialised group's block bitmap padding clear", "ext4g",
       BitmapPadding("Block", 3, -1, '\0'), 0},
      // Placeholders e2fsck takes with a mode alone: inode 8 of a volume
      // without a journal and the quota inodes of any type, the boot
      // loader's of any but a folder.
      {"inode 8 without a journal holding a folder's mode", "ext2nft", Sif("sif <8> mode 040755"),
       0},
      {"inode 8 without a journal holding a file's mode", "ext2nft", Sif("sif <8> mode 0100644"),
       0},
      {"inode 8 without a journal holding a link's mode", "ext2nft", Sif("sif <8> mode 0120777"),
       0},
      {"quota inodes holding a device's and a folder's mode", "ext2nft",
       Sif("sif <3> mode 020644\\nsif <4> mode 040755"), 0},
      {"the boot loader inode holding a link's mode", "ext2nft", Sif("sif <5> mode 0120777"), 0},
      {"an entry of unknown file type", "ext3", AtEntry("/", "a.txt", 7, std::string(1, '\0')), 0},
      {"links of 59 bytes in the block map and 60 in a block", "ext3",
       Sif("symlink /l59 " + std::string(59, 'x') + "\\nsymlink /l60 " + std::string(60, 'y')), 0},
      {"quota inodes at reserved inode 3 and at a free inode", "ext3",
       Sif("ssv usr_quota_inum 3\\nssv grp_quota_inum 8100"), 0},
      {"extra inode sizes at their bounds", "ext4x",
       Sif("ssv min_extra_isize 4\\nssv want_extra_isize 128"), 0},
      {"descriptor size of 1024 without 64-bit descriptors", "ext3", Sif("ssv desc_size 1024"), 0},
      {"the base volume", "ext4mmp", Sif(""), 0},
      {"a device keeping words past its number", "ext3", Sif("sif /chr block[4] 5"), 0},
      {"an inode without extra fields", "ext3", Sif("sif /a.txt extra_isize 0"), 0},
      // One group keeps no descriptor backup for the resize inode to map.
      {"a resize inode's size short of its blocks", "ext4", Sif("sif <7> size 1024"), 0},
      {"a resize inode's size at the start of its last backup, 1 KiB blocks", "ext2r1024",
       ResizeInodeSizeFromLastBackup(1024, 0), 0},
      {"a resize inode's size at the start of its last backup, 2 KiB blocks", "ext2r2048",
       ResizeInodeSizeFromLastBackup(2048, 0), 0},
      {"a resize inode's size at the start of its last backup, 4 KiB blocks", "ext2r4096",
       ResizeInodeSizeFromLastBackup(4096, 0), 0},
      // The large-file flag is needed from 2^31 bytes on, and kept without
      // such a file (the base volumes carry it).
      {"a file of 3 GiB with the large-file flag", "ext3", Sif("sif /a.txt size 3221225472"), 0},
      {"a file of 2 GiB less a byte without the large-file flag", "ext4",
       Sif("feature -large_file\\nsif /sub/big.bin size 2147483647"), 0},
      {"the base volume", "rev0", Sif(""), 0},
      {"superblock free counts lagging behind the groups'", "ext3",
       Sif("ssv free_blocks_count 100\\nssv free_inodes_count 100"), 0},
      {"attributes in the inode body and a block", "ext3",
       Sif("ea_set /a.txt user.a " + std::string(60, 'a') + "\\nea_set /a.txt user.y q"), 0},
      {"a version 1 journal superblock", "ext3",
       [](const std::string& image) {
         AtJournal(7, "\x03")(image);
         AtJournal(67, std::string(1, '\0'))(image);
       },
       0},
      {"attributes as mke2fs -d writes them", "ext4x", Sif(""), 0},
      {"a name above 0x7F hashed as signed chars", "ext4x", SignedNameHash(), 0},
      {"uninitialised extents past the size", "ext4", Sif("fallocate /a.txt 4 9"), 0},
      {"a last block that starts at the size", "ext3", Sif("sif /sub/big.bin size 299008"), 0},
      // The high half of a block count means something only with huge_file.
      {"the journal inode's i_blocks_hi without huge_file", "ext3", Sif("sif <8> blocks_hi 5"), 0},
      // Fields of the journal inode that e2fsck and the kernel do not read.
      {"the journal inode's fragment address", "ext3", Sif("sif <8> faddr 0x52000000"), 0},
      {"the journal inode's fragment address", "ext4", Sif("sif <8> faddr 0x52000000"), 0},
      {"the journal inode's deletion time", "ext3", Sif("sif <8> dtime 12345"), 0},
      {"the journal inode's deletion time", "ext4", Sif("sif <8> dtime 12345"), 0},
      // A journal of a block map whose size reaches past its blocks, or
      // ends within a block, read as the superblock's backup says.
      {"a journal's size past its blocks", "ext3mbg", Sif("sif <8> size 4198400"), 0},
      {"a journal's size a byte past its blocks", "ext3mbg", Sif("sif <8> size 4194305"), 0},
      // e2fsck compares a journal's blocks against the low half of its
      // size read as a signed number; the kernel reads no further than
      // the log.
      {"a journal's size with its high half set", "ext4", Sif("sif <8> size_hi 1"), 0},
      {"a journal's size whose low half reads as negative", "ext4", Sif("sif <8> size 0xffffffff"),
       0},
      // A size within the last block: the log ends at the block before,
      // where the journal superblock's length ends it too.
      {"a journal's size a byte short, its log a block shorter", "ext4j",
       [](const std::string& image) {
         Sif("sif <8> size 2097151")(image);
         AtJournal(16, std::string("\x00\x00\x07\xff", 4))(image);
       },
       0},
      // The native checker compares the names within each block only.
      {"one name in two blocks of a directory", "ext2nft",
       [](const std::string& image) {
         const uint64_t at = EntryOffset(image, "/d", 1, "name_number_47");
         Poke(image, at + 6, "\x0d");
         Poke(image, at + 20, std::string("1\0", 2));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.base);
    const std::string image = Damaged(c);
    if (!exttest::E2fsckClean(image)) {
      ADD_FAILURE() << fstest::Run("e2fsck -fn '" + image + "' 2>&1").out;
      continue;
    }
    fstest::RunResult check = fstest::FsProc("check '" + image + "'");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    // What is clean takes a label, which reads back and leaves it clean.
    fstest::RunResult label = fstest::FsProc("label '" + image + "' TAKEN");
    EXPECT_EQ(label.keys["result"], "0x0") << label.out;
    EXPECT_EQ(label.keys["label"], "TAKEN") << label.out;
    EXPECT_TRUE(exttest::E2fsckClean(image)) << c.what;
  }
}

// Journals whose size reaches past their blocks, which e2fsck takes (a
// block map through the superblock's backup of its map and size, extents
// by the low half of the size): the copies keep a backup that fits the
// blocks, and e2fsck calls them clean.
TEST_F(ExtDamageTable, JournalSizePastItsBlocksCopiesClean) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ext3mbg", "sif <8> size 4198400"},
      {"ext4", "sif <8> size_hi 1"},
  };
  for (const auto& [base, edit] : cases) {
    SCOPED_TRACE(std::string(base) + ": " + edit);
    const std::string image = dir_.File(std::string("journal-size-") + base + ".img");
    fstest::Run("cp --sparse=always '" + Base(base) + "' '" + image + "'");
    Sif(edit)(image);
    ASSERT_TRUE(exttest::E2fsckClean(image)) << fstest::Run("e2fsck -fn '" + image + "' 2>&1").out;
    fstest::ExpectEveryCopyPasses(image);
    EXPECT_TRUE(exttest::E2fsckClean(image + ".new"))
        << fstest::Run("e2fsck -fn '" + image + ".new' 2>&1").out;
    EXPECT_TRUE(exttest::E2fsckClean(image));
  }
}

// Attributes the kernel wrote: one block shared by three files of an equal
// attribute (its reference count 3) and inode-body entries with the hashes
// the kernel keeps there. e2fsck and the check call them clean, and both
// copies succeed.
TEST_F(ExtDamageTable, AttributesTheKernelWroteStayClean) {
  const std::string image = dir_.File("kernel-attributes.img");
  ASSERT_TRUE(exttest::MakeImage(image, "-t ext4 -b 1024 -I 256 -O ^metadata_csum", "", "8M"));
  {
    exttest::LoopMount m(image, dir_.File("mnt"));
    if (!m.mounted()) GTEST_SKIP() << m.reason();
    fstest::Run("cd '" + dir_.File("mnt") + "' && for f in one two three; do echo $f > $f && " +
                "setfattr -n user.shared -v " + std::string(300, 's') +
                " $f && setfattr -n user.own -v $f $f || exit 1; done");
  }
  const uint64_t shared = AttributeBlock(image, "/one");
  EXPECT_NE(shared, 0u);
  EXPECT_EQ(AttributeBlock(image, "/two"), shared);
  EXPECT_EQ(AttributeBlock(image, "/three"), shared);
  ASSERT_TRUE(exttest::E2fsckClean(image)) << fstest::Run("e2fsck -fn '" + image + "' 2>&1").out;
  fstest::ExpectEveryCopyPasses(image);
  EXPECT_TRUE(exttest::E2fsckClean(image + ".new"));
}

}  // namespace
