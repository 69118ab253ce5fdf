// Block cache, compact map and scapegoat tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "fs/framework/block_cache.h"
#include "fs/framework/compact_map.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/no_fs_processor.h"
#include "fs/framework/scapegoat_tree.h"
#include "fs_test_support.h"

namespace resizer {
namespace {

// 64 sectors, each starting with its own number, under a processor with
// blocks of `sectorsPerBlock` sectors.
struct CachedDisk {
  explicit CachedDisk(uint32_t sectorsPerBlock) : disk(512, 64) {
    for (uint64_t s = 0; s < 64; ++s) disk.bytes[s * 512] = static_cast<uint8_t>(s);
    p.SetPlacement(&disk, 0, 0, 64, nullptr, 0);
    p.sectorsPerBlock = sectorsPerBlock;
  }
  fstest::MemoryDisk disk;
  NoFSProcessor p;
};

TEST(BlockCache, ReadsOnceWritesBackSortedAndKeepsPinnedEntries) {
  CachedDisk cached(2);
  fstest::MemoryDisk& disk = cached.disk;
  BlockCache cache(&cached.p, 4);
  // Block 0 is read even though fresh entries name no block.
  EXPECT_EQ(cache.GetBlock(0, BlockCache::kClean)[0], 0);
  uint8_t* b5 = cache.GetBlock(5, 5);
  b5[0] = 0xEE;
  EXPECT_EQ(cache.GetBlock(5, BlockCache::kClean), b5);  // found, still marked
  uint8_t* b9 = cache.GetBlock(9, 2);                    // lands on block 2
  EXPECT_EQ(b9[0], 18);
  disk.transfers.clear();
  cache.GetBlock(11, BlockCache::kClean);  // fills the last entry: flush
  std::vector<uint64_t> writes;
  for (auto& t : disk.transfers) {
    if (t.op == Fdisk::SimpleDisk::kWrite) writes.push_back(t.first);
  }
  EXPECT_EQ(writes, (std::vector<uint64_t>{4, 10}));
  EXPECT_EQ(disk.bytes[4 * 512], 18);
  EXPECT_EQ(disk.bytes[10 * 512], 0xEE);

  cache.PinBlock(0, true);
  cache.PinBlock(5, true);
  cache.PinBlock(9, true);
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { cache.PinBlock(11, true); })),
            "Internal error: Cache block lock failure");
  cache.PinBlock(40, false);  // not cached: nothing
  EXPECT_EQ(cache.Pinned(), 3u);
}

// The cursor rests on an entry that its owner then pins: the next load goes
// to the following entry, and the pinned data stays. A block marked after
// the flush that made room is written again before its entry is reused.
TEST(BlockCache, NeverLoadsIntoAPinnedEntryNorDropsALaterMark) {
  CachedDisk cached(1);
  fstest::MemoryDisk& disk = cached.disk;
  NoFSProcessor& p = cached.p;
  BlockCache cache(&p, 4);
  for (uint64_t b : {1, 2, 3, 4}) cache.GetBlock(b, BlockCache::kClean);
  // The cursor is back on the first entry, which holds block 1.
  const uint8_t* pinned = cache.GetBlock(1, BlockCache::kClean);
  cache.PinBlock(1, true);
  EXPECT_EQ(cache.GetBlock(5, BlockCache::kClean)[0], 5);
  EXPECT_EQ(pinned[0], 1);
  EXPECT_EQ(cache.GetBlock(1, BlockCache::kClean), pinned);
  for (uint64_t b : {6, 7, 8, 9, 10}) cache.GetBlock(b, BlockCache::kClean);
  EXPECT_EQ(pinned[0], 1);

  // A block marked for writing fills the last entry, so the wrap flushes it
  // before its caller changes it; the change is written before the entry is
  // reused.
  BlockCache later(&p, 4);
  for (uint64_t b : {1, 2, 3}) later.GetBlock(b, BlockCache::kClean);
  later.GetBlock(20, 20)[1] = 0xA1;
  for (uint64_t b : {11, 12, 13}) later.GetBlock(b, BlockCache::kClean);
  EXPECT_EQ(disk.bytes[20 * 512 + 1], 0);
  later.GetBlock(14, BlockCache::kClean);  // reuses block 20's entry
  EXPECT_EQ(disk.bytes[20 * 512 + 1], 0xA1);

  // Every entry pinned: a load has nowhere to go.
  BlockCache one(&p, 1);
  one.GetBlock(3, BlockCache::kClean);
  one.PinBlock(3, true);
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { one.GetBlock(4, BlockCache::kClean); })),
            "Internal error: Cache block lock failure");
}

TEST(CompactMap, ChunkGeometryAndPackedEntries) {
  CompactMap m;
  m.Init(1000, 0, 1);
  EXPECT_EQ(m.EntriesPerChunk(), 4u);
  EXPECT_EQ(m.WordsPerChunk(), 2u);
  EXPECT_EQ(m.ChunkCount(), 250u);

  CompactMap kv;
  kv.Init(5000, 100000, 3000);
  std::mt19937 rng(3);
  std::vector<std::pair<uint64_t, uint64_t>> model;
  for (int i = 0; i < 5000; ++i) {
    model.emplace_back(rng() % 100001, rng() % 3001);
    kv.Append(model.back().first, model.back().second);
  }
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(kv.GetKey(i), model[i].first);
    ASSERT_EQ(kv.GetValue(i), model[i].second);
  }
  kv.Set(17, 5, 6);
  EXPECT_EQ(kv.GetValue(17), 6u);
  EXPECT_EQ(kv.GetKey(18), model[18].first);
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { kv.Set(3, 1 << 17, 0); })),
            "Internal error: value out of range");
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { kv.GetValue(5000); })),
            "Internal error: index out of bounds");
  // The 1000-entry map fills its 250 chunks exactly: no room for one more.
  for (int i = 0; i < 1000; ++i) m.Append(0, i & 1);
  EXPECT_EQ(fstest::Text(fstest::Catch([&] { m.Append(0, 1); })),
            "Internal error: size limit exceeded");
  EXPECT_EQ(m.Count(), 1000u);
  EXPECT_EQ(m.GetValue(999), 1u);
}

int Height(ScapegoatNode* n) {
  return n == nullptr ? 0 : 1 + std::max(Height(n->left), Height(n->right));
}

void InOrder(ScapegoatNode* n, std::vector<uint32_t>* out) {
  if (n == nullptr) return;
  InOrder(n->left, out);
  out->push_back(n->key);
  InOrder(n->right, out);
}

// The depth of a tree of n nodes stays within log base 3/2 of n.
int MaxHeight(uint64_t n) {
  int d = 0;
  while (ScapegoatTree::DepthLimit(static_cast<uint32_t>(d + 1)) <= n) ++d;
  return d + 1;
}

TEST(ScapegoatTree, StaysBalancedAndOrderedUnderInsertAndErase) {
  std::vector<ScapegoatNode> nodes(3000);
  ScapegoatTree tree;
  std::set<uint32_t> model;
  for (uint32_t k = 1; k <= 7; ++k) {
    nodes[k].key = k;
    bool isNew = false;
    ScapegoatTree::Link link = tree.Insert(&nodes[k], &isNew);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(*link, &nodes[k]);
    model.insert(k);
  }
  EXPECT_LE(Height(*tree.Root()), MaxHeight(7));
  ScapegoatNode again;
  again.key = 4;
  bool isNew = true;
  EXPECT_EQ(*tree.Insert(&again, &isNew), &nodes[4]);
  EXPECT_FALSE(isNew);

  std::mt19937 rng(5);
  for (size_t i = 8; i < nodes.size(); ++i) {
    nodes[i].key = rng() % 100000;
    bool fresh = false;
    tree.Insert(&nodes[i], &fresh);
    EXPECT_EQ(fresh, model.insert(nodes[i].key).second);
    ASSERT_LE(Height(*tree.Root()), MaxHeight(tree.Size()));
  }
  EXPECT_EQ(tree.Size(), model.size());
  EXPECT_EQ(ScapegoatTree::CountNodes(tree.Root()), model.size());
  // Erase the smallest repeatedly until half are gone: a full rebuild.
  const uint64_t max = tree.MaxSize();
  while (tree.Size() > max / 2 + 1) {
    ScapegoatTree::Link min = ScapegoatTree::FindMinLink(tree.Root());
    EXPECT_EQ((*min)->key, *model.begin());
    model.erase(model.begin());
    tree.Erase(min);
  }
  tree.Erase(ScapegoatTree::FindMinLink(tree.Root()));
  model.erase(model.begin());
  EXPECT_EQ(tree.MaxSize(), tree.Size());
  EXPECT_LE(Height(*tree.Root()), 64 - __builtin_clzll(tree.Size()));  // perfectly balanced
  std::vector<uint32_t> keys;
  InOrder(*tree.Root(), &keys);
  EXPECT_EQ(keys, std::vector<uint32_t>(model.begin(), model.end()));
}

}  // namespace
}  // namespace resizer
