// Rules fsck.hfsplus -fn holds a volume to beyond its trees' shape: a
// B-tree node its map marks unused is all zeros, the volume header's
// text-encoding bitmap holds the encoding of every folder and file record,
// the header's creation date is the alternate header's, and a hard link's
// inode file (iNodeN in the private metadata folder) counts the hard-link
// records that name it, while a plain file counts one link. One table over
// three volumes: Debian's mkfs.hfsplus (journaled), this system's own
// format, and a mkfs.hfsplus volume the test guest's hfsplus driver wrote
// files with two and three hard links into (a link removed again, a folder
// of files deleted so that catalog nodes were freed). A row either damages
// its volume at one named place, which fsck names and the whole check, a
// copy and every write to the volume refuse with a corruption result; or it
// leaves the volume as fsck takes it (the volume as made, fields fsck does
// not hold), which the check takes and a copy carries to a volume fsck
// calls clean.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../framework/damaged_volume.h"
#include "common/byte_order.h"
#include "fs/framework/guest_volumes.h"
#include "fs/hfsplus/hfsplus_layout.h"
#include "hfsplus_test_support.h"

namespace {

using hfstest::Fsck;
using hfstest::HaveHfsprogs;
using hfstest::RunFsck;

using namespace resizer::hfsplus;
using hfstest::Be16At;
using hfstest::Be32At;
using hfstest::Patch;
using hfstest::PatchBe32;

constexpr uint64_t kVolumeBytes = 16 << 20;
// Our format adds a journal from 8.5 MiB up.
constexpr uint64_t kOwnBytes = 12 << 20;

// Hard links the driver writes: "one" with three names, "four" with two (a
// third made and removed again), "solo" left with one name of two, a plain
// file and a symbolic link beside them, and a folder of 150 files deleted,
// which frees catalog nodes.
const std::string kLinksFill = std::string(TestSupport::kGuestManifest) + R"sh(
mount -t hfsplus /dev/vda /mnt
cd /mnt
mkdir a b gone
echo hello > a/one
ln a/one b/two
ln a/one three
echo four > four
ln four b/five
ln four b/six
rm b/six
echo solo > solo
ln solo b/solo-too
rm b/solo-too
echo single > a/single
ln -s a/one sym
for i in $(seq 1 150); do echo "$i" > "gone/a file with a longer name $i"; done
cd /
umount /mnt
mount -t hfsplus /dev/vda /mnt
rm -r /mnt/gone
)sh" + fstest::GuestManifestAfterRemount("hfsplus");

// A folder or file record of the catalog, found by walking its leaves.
struct Entry {
  uint64_t data = 0;  // image offset of the record's data
  uint16_t type = 0;
  uint32_t parent = 0;
  std::string name{};  // the low bytes of its UTF-16 units
  uint32_t id = 0;
  uint32_t special = 0;  // a hard link's inode number, an inode's link count
};

struct Volume {
  std::string image;
  uint64_t block = 0, catalog = 0, extents = 0, attributes = 0;  // first byte of each tree
  uint32_t catalogNode = 0, extentsNode = 0, attributesNode = 0;
  std::vector<Entry> entries;

  explicit Volume(const std::string& path) : image(path) {
    block = Be32At(image, kHeaderOffset + kHdrBlockSize);
    const auto start = [&](uint32_t fork) {
      return Be32At(image, kHeaderOffset + fork + kForkExtents) * block;
    };
    catalog = start(kHdrCatalogFork);
    extents = start(kHdrExtentsFork);
    attributes = start(kHdrAttributesFork);
    catalogNode = Be16At(image, catalog + kHeaderRecordOffset + kBtNodeSize);
    extentsNode = Be16At(image, extents + kHeaderRecordOffset + kBtNodeSize);
    attributesNode = Be16At(image, attributes + kHeaderRecordOffset + kBtNodeSize);
    const uint64_t catalogBytes =
        uint64_t{Be32At(image, kHeaderOffset + kHdrCatalogFork + kForkExtents + 4)} * block;
    for (uint32_t n = Be32At(image, catalog + kHeaderRecordOffset + kBtFirstLeaf); n != 0;
         n = Be32At(image, catalog + uint64_t{n} * catalogNode)) {
      if (uint64_t{n} * catalogNode >= catalogBytes) {
        ADD_FAILURE() << "the catalog's leaf " << n << " lies past its first extent";
        break;
      }
      const uint64_t node = catalog + uint64_t{n} * catalogNode;
      for (uint32_t i = 0; i < Be16At(image, node + kNodeRecords); ++i) {
        const uint64_t r = node + Be16At(image, node + catalogNode - 2 * (i + 1));
        const uint64_t data = (r + 2 + Be16At(image, r) + 1) & ~uint64_t{1};
        Entry e{data, Be16At(image, data), Be32At(image, r + 2)};
        const std::vector<uint8_t> units =
            hfstest::FileBytes(image, r + 8, 2 * Be16At(image, r + 6));
        for (size_t k = 1; k < units.size(); k += 2) e.name += static_cast<char>(units[k]);
        if (e.type != kFolderRecord && e.type != kFileRecord) continue;
        e.id = Be32At(image, data + 8);
        e.special = Be32At(image, data + 44);
        entries.push_back(e);
      }
    }
  }
  const Entry& Named(const std::string& name) const {
    for (const Entry& e : entries)
      if (e.name == name) return e;
    ADD_FAILURE() << "no catalog record named " << name;
    static const Entry none;
    return none;
  }
  // The inode file a hard link's record names.
  const Entry& InodeOf(const std::string& link) const {
    return Named("iNode" + std::to_string(Named(link).special));
  }
  // Where the alternate header lies: 1024 bytes before the image's end.
  uint64_t Alternate() const { return fstest::FileBytes(image) - 1024; }
  // Where a tree's last node lies (unused in every volume here).
  uint64_t LastNode(uint64_t tree, uint32_t nodeSize) const {
    return tree +
           uint64_t{Be32At(image, tree + kHeaderRecordOffset + kBtTotalNodes) - 1} * nodeSize;
  }
};

// Chains the hard links `links` (names, in chain order) of the inode file
// named `inode` as Mac OS X keeps them: both flagged as having a link chain
// (0x20), the inode's first reserved word naming the first link, each
// link's BSD owner and group naming the previous and next.
void Chain(const Volume& v, const std::string& inode, const std::vector<std::string>& links) {
  for (size_t i = 0; i < links.size(); ++i) {
    const Entry& e = v.Named(links[i]);
    hfstest::Patch(v.image, e.data + 3, {static_cast<uint8_t>(Be16At(v.image, e.data + 2) | 0x20)});
    PatchBe32(v.image, e.data + 32, i > 0 ? v.Named(links[i - 1]).id : 0);
    PatchBe32(v.image, e.data + 36, i + 1 < links.size() ? v.Named(links[i + 1]).id : 0);
  }
  const Entry& n = v.Named(inode);
  hfstest::Patch(v.image, n.data + 3, {static_cast<uint8_t>(Be16At(v.image, n.data + 2) | 0x20)});
  PatchBe32(v.image, n.data + 4, v.Named(links.front()).id);
}

// The three links of "one" chained, in the order given.
void ChainOne(const Volume& v, const std::vector<std::string>& links) {
  Chain(v, "iNode" + std::to_string(v.Named("one").special), links);
}

enum class Base { kMkfs, kOwn, kLinks };

struct Row {
  Base base;
  const char* what;
  std::function<void(const Volume&)> change;  // null: the volume as made
  const char* fsckSays;                       // null: fsck calls the result clean
  const char* said;                           // "0xRESULT message" of our refusal
};

const Row kRows[] = {
    {Base::kMkfs, "mkfs.hfsplus volume as made", nullptr, nullptr, nullptr},
    {Base::kOwn, "our own format as made", nullptr, nullptr, nullptr},
    {Base::kLinks, "hard links written by the driver", nullptr, nullptr, nullptr},

    // Unused B-tree nodes.
    {Base::kMkfs, "catalog: one byte of an unused node set",
     [](const Volume& v) { Patch(v.image, v.catalog + 5 * v.catalogNode + 100, {0xFF}); },
     "Unused node is not erased (node = 5)", "0x7001D Node is corrupted."},
    {Base::kMkfs, "extents: the last byte of the last node set",
     [](const Volume& v) {
       Patch(v.image, v.LastNode(v.extents, v.extentsNode) + v.extentsNode - 1, {0x01});
     },
     "Unused node is not erased", "0x7001D Node is corrupted."},
    {Base::kMkfs, "attributes: the first byte of node 1 set",
     [](const Volume& v) { Patch(v.image, v.attributes + v.attributesNode, {0x01}); },
     "Unused node is not erased (node = 1)", "0x7001D Node is corrupted."},
    {Base::kLinks, "catalog: an unused node of the grown catalog holds a byte",
     [](const Volume& v) { Patch(v.image, v.LastNode(v.catalog, v.catalogNode) + 14, {0x01}); },
     "Unused node is not erased", "0x7001D Node is corrupted."},

    // The header's text-encoding bitmap against the records' encodings.
    {Base::kMkfs, "header: encoding bitmap cleared",
     [](const Volume& v) {
       hfstest::Patch(v.image, kHeaderOffset + kHdrEncodings, {0, 0, 0, 0, 0, 0, 0, 0});
     },
     "Volume header needs minor repair", "0x7000E Directory is corrupted."},
    {Base::kMkfs, "root folder: text encoding Farsi (0x8C), bit 12 not in the header",
     [](const Volume& v) { PatchBe32(v.image, v.Named("Rules").data + 80, 0x8C); },
     "Volume header needs minor repair", "0x7000E Directory is corrupted."},
    {Base::kLinks, "hard link: text encoding Japanese (1), bit 1 not in the header",
     [](const Volume& v) { PatchBe32(v.image, v.Named("three").data + 80, 1); },
     "Volume header needs minor repair", "0x7000E Directory is corrupted."},
    {Base::kMkfs, "root folder: text encoding Farsi (0x8C) with bit 12 in the header",
     [](const Volume& v) {
       PatchBe32(v.image, v.Named("Rules").data + 80, 0x8C);
       PatchBe32(v.image, kHeaderOffset + kHdrEncodings + 4, 0x1001);
     },
     nullptr, nullptr},
    {Base::kMkfs, "root folder: text encoding 0x4C, which asks for no bit",
     [](const Volume& v) { PatchBe32(v.image, v.Named("Rules").data + 80, 0x4C); }, nullptr,
     nullptr},
    {Base::kLinks, "header: an encoding no record uses (bit 5)",
     [](const Volume& v) { PatchBe32(v.image, kHeaderOffset + kHdrEncodings + 4, 0x21); }, nullptr,
     nullptr},

    // The header's creation date against the alternate header's.
    {Base::kMkfs, "header: creation date one second later",
     [](const Volume& v) {
       PatchBe32(v.image, kHeaderOffset + kHdrCreateDate,
                 Be32At(v.image, kHeaderOffset + kHdrCreateDate) + 1);
     },
     "Volume header needs minor repair", "0x70005 Invalid format."},
    {Base::kLinks, "alternate header: creation date cleared",
     [](const Volume& v) { PatchBe32(v.image, v.Alternate() + kHdrCreateDate, 0); },
     "Volume header needs minor repair", "0x70005 Invalid format."},
    {Base::kMkfs, "both headers: creation date a day earlier",
     [](const Volume& v) {
       for (const uint64_t at : {uint64_t{kHeaderOffset}, v.Alternate()})
         PatchBe32(v.image, at + kHdrCreateDate, Be32At(v.image, at + kHdrCreateDate) - 86400);
     },
     nullptr, nullptr},
    {Base::kLinks, "root folder: creation date unlike the header's",
     [](const Volume& v) { PatchBe32(v.image, v.Named("Links").data + 12, 0x12345678); }, nullptr,
     nullptr},

    // Hard links: each inode file counts the links that name it.
    {Base::kLinks, "inode of \"one\": one link fewer",
     [](const Volume& v) { PatchBe32(v.image, v.InodeOf("one").data + 44, 2); },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "inode of \"four\": one link more",
     [](const Volume& v) { PatchBe32(v.image, v.InodeOf("four").data + 44, 3); },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "hard link \"three\" names the inode of \"four\"",
     [](const Volume& v) {
       PatchBe32(v.image, v.Named("three").data + 44, v.Named("four").special);
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "hard link \"five\" names no inode",
     [](const Volume& v) { PatchBe32(v.image, v.Named("five").data + 44, 12345); },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "inode of \"four\": no link names it, and it counts none",
     [](const Volume& v) {
       const uint32_t one = v.Named("one").special;
       PatchBe32(v.image, v.InodeOf("four").data + 44, 0);
       PatchBe32(v.image, v.InodeOf("one").data + 44, 5);
       PatchBe32(v.image, v.Named("four").data + 44, one);
       PatchBe32(v.image, v.Named("five").data + 44, one);
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "plain file \"single\": two links",
     [](const Volume& v) { PatchBe32(v.image, v.Named("single").data + 44, 2); },
     "File has incorrect number of links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "hard link \"four\" moved to the inode of \"one\", both counts kept right",
     [](const Volume& v) {
       PatchBe32(v.image, v.InodeOf("one").data + 44, 4);
       PatchBe32(v.image, v.InodeOf("four").data + 44, 1);
       PatchBe32(v.image, v.Named("four").data + 44, v.Named("one").special);
     },
     nullptr, nullptr},
    // Hard links chained as Mac OS X chains them; the driver writes none.
    {Base::kLinks, "hard link \"three\": an owner (a previous link) without a chain",
     [](const Volume& v) { PatchBe32(v.image, v.Named("three").data + 32, 5); },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "hard link \"five\": a group (a next link) without a chain",
     [](const Volume& v) { PatchBe32(v.image, v.Named("five").data + 36, 1); },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "both inodes' links chained, one chain not in the order of the IDs",
     [](const Volume& v) {
       ChainOne(v, {"two", "one", "three"});
       Chain(v, "iNode" + std::to_string(v.Named("four").special), {"four", "five"});
     },
     nullptr, nullptr},
    {Base::kLinks, "chain: a link names the wrong previous link",
     [](const Volume& v) {
       ChainOne(v, {"one", "two", "three"});
       PatchBe32(v.image, v.Named("three").data + 32, v.Named("one").id);
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "chain: two of the inode's three links chained",
     [](const Volume& v) {
       ChainOne(v, {"one", "two"});
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "chain: a link in it lacks the chain flag",
     [](const Volume& v) {
       ChainOne(v, {"one", "two", "three"});
       hfstest::Patch(v.image, v.Named("two").data + 3, {0x02});
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "chain: the inode's first link is a plain file",
     [](const Volume& v) {
       ChainOne(v, {"one", "two", "three"});
       PatchBe32(v.image, v.InodeOf("one").data + 4, v.Named("single").id);
     },
     "Incorrect number of file hard links", "0x7000E Directory is corrupted."},
    {Base::kLinks, "chain: the inode names its first link but lacks the chain flag",
     [](const Volume& v) {
       ChainOne(v, {"one", "two", "three"});
       hfstest::Patch(v.image, v.InodeOf("one").data + 3, {0x02});
     },
     "Incorrect flags for file inode", "0x7000E Directory is corrupted."},
    {Base::kLinks, "plain file \"single\": no link count kept (0)",
     [](const Volume& v) { PatchBe32(v.image, v.Named("single").data + 44, 0); }, nullptr, nullptr},
};

// Makes the row's volume; false when that failed.
bool MakeBase(Base base, const std::string& image, const std::string& links) {
  switch (base) {
    case Base::kMkfs:
      return fstest::Run("truncate -s " + std::to_string(kVolumeBytes) + " '" + image +
                         "' && mkfs.hfsplus -J -v Rules '" + image + "' >/dev/null")
                 .exitCode == 0;
    case Base::kOwn:
      return fstest::FsProc("format " + image + " --type hfsplus --size " +
                            std::to_string(kOwnBytes) + " --label Rules")
                 .exitCode == 0;
    case Base::kLinks:
      return TestSupport::CopyImage(links, image);
  }
  return false;
}

void RunRow(const Row& row, const std::string& links) {
  SCOPED_TRACE(row.what);
  fstest::ScratchDir dir;
  const std::string image = dir.File("base.img");
  ASSERT_TRUE(MakeBase(row.base, image, links));
  if (row.change) row.change(Volume(image));
  const Fsck fsck = RunFsck(image);
  if (row.fsckSays == nullptr) {
    ASSERT_TRUE(fsck.clean) << fsck.said;
    fstest::RunResult check = fstest::FsProc("check " + image + " --full");
    EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
    // A copy into a larger image rewrites the header's geometry and the
    // alternate header: fsck takes the result as it took the source.
    const std::string copy = dir.File("copy.img");
    fstest::RunResult c = fstest::FsProc("copy " + image + " " + copy + " --size " +
                                         std::to_string(fstest::FileBytes(image) + (1 << 20)));
    ASSERT_EQ(c.keys["result"], "0x0") << c.out;
    const Fsck copied = RunFsck(copy);
    EXPECT_TRUE(copied.clean) << copied.said;
    return;
  }
  EXPECT_FALSE(fsck.clean);
  EXPECT_NE(fsck.said.find(row.fsckSays), std::string::npos) << fsck.said;
  const hfstest::Said said = hfstest::SplitSaid(row.said);
  EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["result"], said.result);
  fstest::ExpectCheckAndEveryCopyRefuse(image, dir, said.message);
}

TEST(HFSPlusFsckRules, VolumesOfMkfsAndOurFormat) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  for (const Row& row : kRows)
    if (row.base != Base::kLinks) RunRow(row, "");
}

TEST(HFSPlusFsckRules, HardLinksTheDriverWrote) {
  if (!HaveHfsprogs()) GTEST_SKIP() << "fsck.hfsplus and mkfs.hfsplus (hfsprogs) are not installed";
  if (const std::string& why = TestSupport::GuestUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const TestSupport::GuestVolume links = TestSupport::MakeGuestVolume(
      "hfsplus-hard-links", kVolumeBytes, "mkfs.hfsplus -v Links \"$IMG\" >/dev/null", kLinksFill);
  ASSERT_EQ(links.error, "");
  ASSERT_NE(links.manifest.find("./b/five"), std::string::npos) << links.manifest;
  for (const Row& row : kRows)
    if (row.base == Base::kLinks) RunRow(row, links.image);
}

}  // namespace
