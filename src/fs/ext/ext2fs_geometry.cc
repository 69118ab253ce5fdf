// Where the ext metadata lies: superblock copies, descriptor and reserved
// descriptor blocks, meta block groups, bitmaps and inode tables; the
// metadata bitmap built from the descriptors; the block bitmap of a group
// whose bitmap was never initialised; the resize inode's check.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

bool IsPowerOf(uint64_t n, uint64_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}

// Groups below n (n >= 3) with a superblock copy under sparse superblocks.
uint64_t CountSparseGroups(uint64_t n) {
  uint64_t count = 2;
  for (uint64_t base : {3, 5, 7})
    for (uint64_t p = base; p < n; p *= base) ++count;
  return count;
}

}  // namespace

bool Ext2fsProcessor::HasSuperblockBackup(uint64_t g) {
  if ((features & kExtSparseSuper) == 0 || g <= 1) return true;
  return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

uint64_t Ext2fsProcessor::GroupHeadBlocks(uint64_t g) {
  const uint64_t perBlock = blockSize / GetDescriptorSize();
  if (g < uint64_t{descriptorBlocks} * perBlock)
    return HasSuperblockBackup(g) ? uint64_t{descriptorBlocks} + 1 : 0;
  const uint64_t m = g % perBlock;
  return (HasSuperblockBackup(g) ? 1 : 0) + (m == 0 || m == 1 || m == perBlock - 1 ? 1 : 0);
}

uint64_t Ext2fsProcessor::GroupReservedDescriptorBlocks(uint64_t g) {
  const uint64_t perBlock = blockSize / GetDescriptorSize();
  return g < uint64_t{descriptorBlocks} * perBlock && HasSuperblockBackup(g)
             ? reservedDescriptorBlocks
             : 0;
}

uint64_t Ext2fsProcessor::CountMetadataBlocks() {
  const uint64_t F = firstDataBlock, G = groupCount, I = inodeTableBlocks, D = descriptorBlocks;
  const uint64_t P = blockSize / GetDescriptorSize(), C = D * P;
  auto S = [&](uint64_t n) -> uint64_t {
    if ((features & kExtSparseSuper) == 0) return n;
    return n <= 2 ? n : CountSparseGroups(n);
  };
  const bool sparse = (features & kExtSparseSuper) != 0;
  uint64_t total = sparse ? F + G * (I + 2) + S(G) : F + G * (I + 3);
  if (C >= G)
    total += D * S(G);
  else
    total += D * S(C) + 3 * (G / P - D) + std::min<uint64_t>(G % P, 2);
  return total;
}

bool Ext2fsProcessor::IsMetadataBlock(uint64_t b) {
  if (b >= blockCount) ThrowInternal("Internal error: invalid block", OV_PLACE("IsMetadataBlock"));
  if (b < firstDataBlock) return true;
  const uint32_t g = static_cast<uint32_t>((b - firstDataBlock) / blocksPerGroup);
  const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
  if (b < start + GroupHeadBlocks(g)) return true;
  const uint64_t t = GetGroupInodeTableBegin(g);
  return (b >= t && b < t + inodeTableBlocks) || b == GetGroupBlockBitmap(g) ||
         b == GetGroupInodeBitmap(g);
}

// Fills the metadata bitmap from the descriptors and checks that the
// bitmaps and inode tables lie where the layout allows and do not overlap.
void Ext2fsProcessor::BuildMetadataBitmap() {
  auto fail = [] { throw CorruptGroupDescriptor(OV_PLACE("BuildMetadataBitmap")); };
  const uint64_t N = blockCount, B = blocksPerGroup, X = GetFlexGroupSize(), F = firstDataBlock;
  Bitmap& m = metadataBitmap;
  m.Init(N);
  m.SetRange(0, F, true);
  bool elsewhere = false;
  for (uint32_t g = 0; g < groupCount; ++g) {
    const uint64_t e = F + uint64_t{g} * B;
    const uint64_t flexStart = F + (g / X) * X * B;
    const uint64_t flexEnd = N - flexStart < X * B ? N : flexStart + X * B;
    const uint64_t head = GroupHeadBlocks(g);
    if (std::min(B, N - e) < head) fail();
    m.SetRange(e, e + head, true);
    for (uint64_t bitmap : {GetGroupBlockBitmap(g), GetGroupInodeBitmap(g)}) {
      if (bitmap < F || bitmap >= N || m.Get(bitmap)) fail();
      if (bitmap < flexStart || bitmap >= flexEnd) elsewhere = true;
      m.Set(bitmap, true);
    }
    const uint64_t t = GetGroupInodeTableBegin(g), I = inodeTableBlocks;
    if (t < F || t >= N || N - t < I) fail();
    const bool inside = t >= flexStart && t < flexEnd && t + I <= flexEnd;
    if (!inside) {
      const bool lastOpensFlex = g + 1 == groupCount && X > 1 && (g + 1) % X == 1;
      if (!lastOpensFlex || X * (I + 2) < N - uint64_t{g} * B || t + I > std::min(N, X * B + F))
        elsewhere = true;
    }
    for (uint64_t b = t; b < t + I; ++b) {
      if (m.Get(b)) fail();
      m.Set(b, true);
    }
  }
  // Without flexible groups a group's bitmaps and table lie in the group.
  // With them, the format lets them lie anywhere they do not overlap; those
  // outside their own flexible group (metadata packed at the volume's
  // start, say) are a layout this processor does not handle.
  if (elsewhere && (features & kExtFlexBg) == 0) fail();
  if (elsewhere) throw ErrorInSuperblock(kErrUnsupportedFSVersion, OV_PLACE("BuildMetadataBitmap"));
  metadataBuilt = true;
}

void Ext2fsProcessor::MarkPrimaryHeadBlocks() {
  trackedBlocks.Init(blockCount);
  const uint64_t F = firstDataBlock, D = descriptorBlocks, P = blockSize / GetDescriptorSize();
  trackedBlocks.Set(F, true);
  trackedBlocks.SetRange(F + 1, std::min<uint64_t>(F + D + 1, blockCount), true);
  if ((features & kExtMetaBg) == 0) return;
  for (uint64_t c = D * P; c < groupCount; c += P) {
    const uint64_t b = c * blocksPerGroup + F + (HasSuperblockBackup(c) ? 1 : 0);
    if (b < blockCount) trackedBlocks.Set(b, true);
  }
}

void Ext2fsProcessor::GroupMetadataRuns(uint32_t g, std::vector<Extent>* runs) {
  runs->push_back(Extent{0, GetGroupBlockBitmap(g), 1, false});
  runs->push_back(Extent{0, GetGroupInodeBitmap(g), 1, false});
  runs->push_back(Extent{0, GetGroupInodeTableBegin(g), inodeTableBlocks, false});
}

// The block bitmap of group g as its layout alone implies: the group head
// and the bitmaps and inode tables that lie inside the group are used.
void Ext2fsProcessor::BuildGroupBlockBitmap(uint32_t g, uint8_t* buffer) {
  std::memset(buffer, 0xFF, blockSize);
  const uint64_t start = uint64_t{firstDataBlock} + uint64_t{g} * blocksPerGroup;
  const uint64_t limit = std::min<uint64_t>(blocksPerGroup, blockCount - start);
  auto setRange = [&](uint64_t from, uint64_t to, bool value) {
    for (uint64_t bit = from; bit < to; ++bit) {
      const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
      buffer[bit / 8] = value ? buffer[bit / 8] | mask : buffer[bit / 8] & ~mask;
    }
  };
  auto setRuns = [&](const std::vector<Extent>& runs) {
    for (const Extent& e : runs) {
      const uint64_t from = std::max(e.physical, start),
                     to = std::min(e.physical + e.length, start + limit);
      if (from < to) setRange(from - start, to - start, true);
    }
  };
  std::vector<Extent> runs;
  if (!IsGroupBlocksUninit(g)) {
    setRange(GroupHeadBlocks(g), limit, false);
    GroupMetadataRuns(g, &runs);
    setRuns(runs);
    return;
  }
  setRange(GroupHeadBlocks(g) + GroupReservedDescriptorBlocks(g), limit, false);
  if (GetFlexGroupSize() != 1) return;
  Ext2fsProcessor::GroupMetadataRuns(g, &runs);
  setRuns(runs);
}

uint64_t Ext2fsProcessor::InodeTableBlockOf(uint64_t index) {
  const uint64_t c = index / inodesPerBlock;
  const uint64_t block =
      GetGroupInodeTableBegin(static_cast<uint32_t>(c / inodeTableBlocks)) + c % inodeTableBlocks;
  if (block >= blockCount) throw CorruptGroupDescriptor(OV_PLACE("InodeTableBlockOf"));
  return block;
}

void Ext2fsProcessor::CheckResizeInode(const uint8_t* inode) {
  auto fail = [] { throw CorruptInode(OV_PLACE("CheckResizeInode")); };
  const uint8_t* map = inode + 40;
  for (int i = 0; i < 15; ++i)
    if (i != 13 && Common::LoadLe32(map + 4 * i) != 0) fail();
  const uint32_t dind = Common::LoadLe32(map + 52);
  if ((features & kExtResizeInode) == 0) {
    if (dind != 0) fail();
    return;
  }
  if (dind == 0 || dind >= blockCount) fail();
  const uint64_t R = reservedDescriptorBlocks, D = descriptorBlocks, F = firstDataBlock;
  const uint64_t apb = addressesPerBlock;
  RawBuffer buffer;
  buffer.Allocate(blockSize, static_cast<uint64_t>(sectorSize));
  ReadBlocks(dind, 1, buffer.Data());
  // The double-indirect block names the reserved descriptor blocks and
  // nothing else (nothing when none are reserved): a name left past them
  // is a block the superblock no longer reserves, which the bitmap still
  // marks used.
  std::vector<bool> reserved(apb);
  for (uint64_t k = 0; k < R && k < apb; ++k) reserved[(D + k) % apb] = true;
  for (uint64_t k = 0; k < R; ++k)
    if (Common::LoadLe32(buffer.Data() + 4 * ((D + k) % apb)) != F + D + 1 + k) fail();
  for (uint64_t at = 0; at < apb; ++at)
    if (!reserved[at] && Common::LoadLe32(buffer.Data() + 4 * at) != 0) fail();
  if (F + D + 1 + R > blockCount) fail();
  std::vector<uint64_t> backups;  // groups after 0 with a superblock copy
  for (uint64_t j = 1; j < groupCount && backups.size() < apb; ++j)
    if (HasSuperblockBackup(j)) backups.push_back(j);
  for (uint64_t k = 0; k < R; ++k) {
    ReadBlocks(F + D + 1 + k, 1, buffer.Data());
    for (size_t u = 0; u < backups.size(); ++u)
      if (Common::LoadLe32(buffer.Data() + 4 * u) != F + D + 1 + k + backups[u] * blocksPerGroup)
        fail();
  }
}

}  // namespace resizer
