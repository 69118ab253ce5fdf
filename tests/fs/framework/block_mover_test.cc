// The guarded mover of relocations on one disk: a plan that would
// overwrite a source block before reading it is refused before the first
// write, and a plan that can hold blocks back long enough runs with every
// block read before anything overwrites it.
#include "fs/framework/block_mover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/framework/fs_test_support.h"

namespace resizer {
namespace {

constexpr uint32_t kBlock = 512;

// A disk of blocks holding their own numbers; reads and writes are logged.
struct FakeDisk {
  std::map<uint64_t, uint64_t> content;  // block -> value
  std::vector<std::string> log;

  void Read(const uint64_t* blocks, uint64_t n, uint8_t* data) {
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(data + i * kBlock, &content[blocks[i]], sizeof(uint64_t));
      log.push_back("r" + std::to_string(blocks[i]));
    }
  }
  void Write(const uint64_t* blocks, uint64_t n, uint8_t* data) {
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(&content[blocks[i]], data + i * kBlock, sizeof(uint64_t));
      log.push_back("w" + std::to_string(blocks[i]));
    }
  }
};

struct MoverCase {
  const char* name;
  std::vector<uint64_t> blocks;   // source blocks by rank
  std::vector<uint64_t> targets;  // destination block of each rank
  uint64_t split;                 // ranks below go from the highest down
  uint64_t capacity;
  bool refused;
};

TEST(BlockMover, OverwritingUnreadBlocksIsRefusedBeforeWriting) {
  const MoverCase cases[] = {
      // Two blocks exchange places: one must wait for the other.
      {"swap, room for both", {4, 5}, {5, 4}, 0, 2, false},
      {"swap, room for one", {4, 5}, {5, 4}, 0, 1, true},
      // Moving right by one block upwards overwrites the next block at once;
      // from the highest down nothing waits.
      {"right shift upwards", {4, 5, 6}, {5, 6, 7}, 0, 1, true},
      {"right shift downwards", {4, 5, 6}, {5, 6, 7}, 3, 1, false},
      {"left shift upwards", {4, 5, 6}, {3, 4, 5}, 0, 1, false},
      // Destinations past the source blocks never wait.
      {"disjoint", {4, 5, 6}, {20, 21, 22}, 0, 1, false},
  };
  for (const MoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk;
    Bitmap unread;
    unread.Init(32);
    std::map<uint64_t, uint64_t> target;
    for (size_t r = 0; r < c.blocks.size(); ++r) {
      unread.Set(c.blocks[r], true);
      disk.content[c.blocks[r]] = 1000 + c.blocks[r];
      target[c.blocks[r]] = c.targets[r];
    }
    MoveGeometry g;
    g.sectorsPerBlock = 1;
    g.sourceBlocks = 32;
    g.guarded = true;
    BlockMover mover(g, unread, c.capacity, kBlock, kBlock,
                     "Internal error: ReiserFS block remap function is incorrect");
    const auto blockOf = [&](uint64_t r) { return c.blocks[r]; };
    const auto map = [&](uint64_t b) { return target.at(b); };
    Common::Error e = fstest::Catch([&] { mover.Plan(c.blocks.size(), c.split, blockOf, map); });
    if (c.refused) {
      EXPECT_EQ(e.Code(), kErrInternal);
      EXPECT_EQ(fstest::Text(e), "Internal error: ReiserFS block remap function is incorrect");
      continue;
    }
    ASSERT_FALSE(e) << fstest::Text(e);
    mover.Run(
        c.blocks.size(), c.split, blockOf,
        [&](uint64_t* blocks, uint64_t n, uint8_t* data) {
          disk.Read(blocks, n, data);
          for (uint64_t i = 0; i < n; ++i) blocks[i] = target.at(blocks[i]);
        },
        [&](const uint64_t* blocks, uint64_t n, uint8_t* data) { disk.Write(blocks, n, data); });
    for (size_t r = 0; r < c.blocks.size(); ++r)
      EXPECT_EQ(disk.content[c.targets[r]], 1000 + c.blocks[r]) << "rank " << r;
  }
}

// A destination that starts part of a block after the source: a block's
// write reaches two source blocks, and both must have been read.
TEST(BlockMover, PartialBlockShiftWaitsForBothBlocks) {
  Bitmap unread;
  unread.Init(16);
  unread.SetRange(2, 5, true);
  MoveGeometry g;
  g.sourceStart = 0;
  g.destinationStart = 3;  // sectors: blocks of 4 sectors, shifted by 3
  g.sectorsPerBlock = 4;
  g.sourceBlocks = 16;
  g.guarded = true;
  const auto blockOf = [](uint64_t r) { return r + 2; };
  const auto same = [](uint64_t b) { return b; };
  // Upwards, block 2's new place covers source block 3, not read yet.
  BlockMover up(g, unread, 1, kBlock, kBlock, "refused");
  EXPECT_TRUE(fstest::Catch([&] { up.Plan(3, 0, blockOf, same); }));
  BlockMover down(g, unread, 1, kBlock, kBlock, "refused");
  EXPECT_FALSE(fstest::Catch([&] { down.Plan(3, 3, blockOf, same); }));
}

// The plan keeps the smallest batch that completes the order: 1 MiB of
// blocks when that is enough, doubled while the order must hold more blocks
// back, never more than the capacity given; an order that needs more than
// that is refused. Moving a run of more than 2 D blocks D places to the
// right, lowest first, a block can be written only once the block D places
// on has been read: the batch must hold D + 1 blocks.
TEST(BlockMover, PlanHoldsAsFewBlocksAsTheOrderNeeds) {
  constexpr uint64_t kFirstTry = (1u << 20) / kBlock;  // blocks of the first batch
  constexpr uint64_t kFar = kFirstTry + 100;
  struct Case {
    const char* name;
    uint64_t shift;     // D
    uint64_t capacity;  // the most the mover may hold
    uint64_t chosen;    // the batch the plan keeps; 0: refused
  } const cases[] = {
      {"fits the first try", 1, 100000, kFirstTry},
      {"needs one doubling", kFar, 100000, 2 * kFirstTry},
      {"needs the capacity", kFar, kFar + 50, kFar + 50},
      {"needs more than the capacity", kFar, kFar, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t n = 2 * kFar + 500;
    Bitmap unread;
    unread.Init(n + c.shift);
    unread.SetRange(0, n, true);
    MoveGeometry g;
    g.sectorsPerBlock = 1;
    g.sourceBlocks = n + c.shift;
    g.guarded = true;
    BlockMover mover(g, unread, c.capacity, kBlock, kBlock, "refused");
    const auto blockOf = [](uint64_t r) { return r; };
    const auto right = [&](uint64_t b) { return b + c.shift; };
    Common::Error e = fstest::Catch([&] { mover.Plan(n, 0, blockOf, right); });
    if (c.chosen == 0) {
      EXPECT_EQ(fstest::Text(e), "refused");
      continue;
    }
    ASSERT_FALSE(e) << fstest::Text(e);
    EXPECT_EQ(mover.Capacity(), c.chosen);
  }
}

}  // namespace
}  // namespace resizer
