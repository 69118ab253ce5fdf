// Key order and node decoding: catalog names compare case-folded on HFS+
// (by the format's table, which the Linux driver orders its keys by)
// and binary on HFSX, so HFSX names that differ only in case stay apart;
// malformed nodes are refused by the record decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_keys.h"
#include "fs/hfsplus/hfsplus_node.h"
#include "fs/hfsplus/hfsx_processor.h"
#include "hfsplus_test_support.h"

namespace resizer {
namespace {

using namespace hfsplus;

std::vector<uint8_t> Key(const std::u16string& name, uint32_t parent = 2) {
  return MakeCatalogKey(parent, name.data(), static_cast<uint16_t>(name.size()));
}

int Sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(HFSPlusKeys, CatalogOrder) {
  struct Case {
    std::u16string a, b;
    int folded, binary;
  } cases[] = {
      {u"a", u"A", 0, 1},
      {u"\u00C6", u"\u00E6", 0, -1},            // Latin-1 capitals fold too
      {u"\u0100", u"\u0101", 0, -1},            // and Latin Extended-A
      {u"\u0391", u"\u03B1", 0, -1},            // Greek
      {u"\u0416", u"\u0436", 0, -1},            // Cyrillic
      {u"\u10A0", u"\u10D0", 0, -1},            // Georgian capitals as Unicode 2.0 paired them
      {u"\u2160", u"\u2170", 0, -1},            // Roman numerals
      {u"\uFF21", u"\uFF41", 0, -1},            // full-width Latin
      {u"\u212A", u"k", 1, 1},                  // the Kelvin sign stays as it is
      {u"\u01A6", u"\u01A7", -1, -1},           // and so does YR
      {u"\u0100", u"\u0201", -1, -1},           // no other page folds
      {std::u16string(1, u'\0'), u"z", 1, -1},  // U+0000 after everything when folded
      {u"", u"a", -1, -1},
      {u"ab", u"a\uFEFFb", 0, -1},  // ignorable characters are skipped when folded
      {u"ab", u"a\u200Db", 0, -1},
      {u"ab", u"a\uFE00b", -1, -1},  // a variation selector is not ignorable
      {u"abc", u"ABD", -1, 1},
      {u"journal", u"journal_info_block", -1, -1},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> a = Key(c.a), b = Key(c.b);
    EXPECT_EQ(Sign(CompareKeys(KeyKind::kCatalogFolding, a, b)), c.folded);
    EXPECT_EQ(Sign(CompareKeys(KeyKind::kCatalogBinary, a, b)), c.binary);
  }
  EXPECT_LT(CompareKeys(KeyKind::kCatalogBinary, Key(u"z", 1), Key(u"a", 2)), 0);
  // Extent keys: file ID, then fork type, then start block.
  EXPECT_LT(CompareKeys(KeyKind::kExtent, MakeExtentKey(0xFF, 3, 9), MakeExtentKey(0, 4, 0)), 0);
  EXPECT_LT(CompareKeys(KeyKind::kExtent, MakeExtentKey(0, 4, 9), MakeExtentKey(0xFF, 4, 0)), 0);
  EXPECT_GT(CompareKeys(KeyKind::kExtent, MakeExtentKey(0, 4, 9), MakeExtentKey(0, 4, 8)), 0);
  // A key whose name runs past its length does not fit.
  std::vector<uint8_t> shortKey = Key(u"abc");
  shortKey.pop_back();
  EXPECT_FALSE(KeyFits(KeyKind::kCatalogBinary, shortKey));
  EXPECT_FALSE(KeyFits(KeyKind::kExtent, std::vector<uint8_t>(9)));
}

// The HFSX fixture's catalog holds "README" and "readme": binary searches
// find each at its own record, case-folded ones find the first for both.
TEST(HFSPlusKeys, HfsxNamesThatDifferOnlyInCaseStayApart) {
  fstest::ScratchDir dir;
  const std::string image = dir.File("x.img");
  ASSERT_EQ(hfstest::MakeFixture(image, "clean", true).exitCode, 0);
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  ASSERT_TRUE(disk);
  HFSXProcessor p;
  p.SetPlacement(disk.get(), 0, 0, disk->GetSize(), nullptr, 0);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  ASSERT_TRUE(p.IsCaseSensitive());
  const auto find = [&](const std::u16string& name) {
    uint32_t node = p.catalogTree.root, level = p.catalogTree.depth, data = 0, index = 0xFFFF;
    const std::vector<uint8_t> key = Key(name);
    return p.FindBTreeRecord(p.catalogTree, key, &node, &level, &data, &index) ? int(index) : -1;
  };
  EXPECT_EQ(find(u"README"), 2);
  EXPECT_EQ(find(u"readme"), 3);
  EXPECT_EQ(find(u"ReadMe"), -1);
  p.catalogTree.keyCompareType = kCompareCaseFolding;
  EXPECT_EQ(find(u"readme"), 2);
  EXPECT_EQ(find(u"ReadMe"), 2);
  p.catalogTree.keyCompareType = 0x42;
  EXPECT_EQ(hfstest::Reported(fstest::Catch([&] { find(u"readme"); })),
            "0x7001D Node is corrupted. [hfsplus::BTree: catalog key compare type is unknown]");
}

TEST(HFSPlusKeys, NodeRecordsStayInsideTheNode) {
  // A 512-byte leaf with two records at 14 and 30, free space at 40.
  std::vector<uint8_t> node(512);
  Common::StoreBe16(node.data() + kNodeRecords, 2);
  Common::StoreBe16(node.data() + 14, 12);  // key length 12
  Common::StoreBe16(node.data() + 30, 6);
  Common::StoreBe16(node.data() + 510, 14);
  Common::StoreBe16(node.data() + 508, 30);
  Common::StoreBe16(node.data() + 506, 40);
  NodeRecord r;
  ASSERT_TRUE(DecodeNodeRecord(node, 2, 0, &r));
  EXPECT_EQ(r.key.size(), 12u);
  EXPECT_EQ(r.dataOffset, 28u);
  ASSERT_TRUE(DecodeNodeRecord(node, 2, 1, &r));
  EXPECT_EQ(r.dataOffset, 38u);
  EXPECT_FALSE(DecodeNodeRecord(node, 2, 2, &r));    // beyond the records
  EXPECT_FALSE(DecodeNodeRecord(node, 300, 0, &r));  // the offset table does not fit
  Common::StoreBe16(node.data() + 14, 0xFFF0);       // key past the node
  EXPECT_FALSE(DecodeNodeRecord(node, 2, 0, &r));
  Common::StoreBe16(node.data() + 510, 4);  // record inside the descriptor
  EXPECT_FALSE(DecodeNodeRecord(node, 2, 0, &r));
  Common::StoreBe16(node.data() + 510, 505);  // record in the offset table
  EXPECT_FALSE(DecodeNodeRecord(node, 2, 0, &r));
}

}  // namespace
}  // namespace resizer
