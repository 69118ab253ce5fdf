// The hashed directory index: root header, index nodes, the tree they form
// over the directory's blocks and the hash ranges of its leaves.
#include "fs/ext/dir_index_check.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "fs/ext/dir_hash.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Root header offsets (after the 12-byte "." and the ".." entry's header).
constexpr uint32_t kRootInfo = 24, kReservedZero = 24, kHashVersion = 28, kInfoLength = 29,
                   kIndirectLevels = 30, kRootFlags = 31;
constexpr uint32_t kEntryBytes = 8, kNodeEntries = 8;
// A root flag the reader must understand; none is defined.
constexpr uint8_t kIncompatFlag = 0x1;
// Without the large-directory feature an index has at most one level of
// nodes below the root.
constexpr uint8_t kMaxIndirectLevels = 1;
constexpr uint32_t kBlockMask = 0x0FFFFFFF;
// The upper end of the range of a node's last entry.
constexpr uint32_t kLastHash = 0xFFFFFFFE;

[[noreturn]] void Fail(const char* where) {
  throw CorruptIndex(OV_PLACE(where));
}

}  // namespace

DirIndexCheck::DirIndexCheck(uint32_t blockSize, const uint8_t seed[16], bool unsignedHash)
    : blockSize_(blockSize), unsignedHash_(unsignedHash) {
  std::memcpy(seed_, seed, sizeof seed_);
}

void DirIndexCheck::ParseEntries(uint64_t logical, const uint8_t* bytes, uint32_t offset) {
  if (offset + kEntryBytes > blockSize_) Fail("DirIndexCheck::ParseEntries");
  const uint32_t limit = Common::LoadLe16(bytes + offset);
  const uint32_t count = Common::LoadLe16(bytes + offset + 2);
  if (limit != (blockSize_ - offset) / kEntryBytes || count > limit)
    Fail("DirIndexCheck::ParseEntries");
  Block& self = blocks_[logical];
  self.node = true;
  // Entry 0 carries the count and limit where the others have a hash.
  auto hashOf = [&](uint32_t i) {
    return i == 0 ? 0 : Common::LoadLe32(bytes + offset + i * kEntryBytes) & ~1u;
  };
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t hash = hashOf(i);
    if (i > 0 && hash < hashOf(i - 1)) Fail("DirIndexCheck::ParseEntries");
    self.low = std::min(self.low, hash);
    self.high = std::max(self.high, hash);
    const uint32_t child = Common::LoadLe32(bytes + offset + i * kEntryBytes + 4) & kBlockMask;
    references_.push_back(Reference{child, static_cast<uint32_t>(logical), hash,
                                    i + 1 < count ? hashOf(i + 1) : kLastHash, i == 0,
                                    i + 1 == count});
  }
}

// The hash range of a leaf's names.
void DirIndexCheck::HashNames(uint64_t logical, const uint8_t* bytes) {
  Block& self = blocks_[logical];
  for (uint32_t at = 0; at + 8 <= blockSize_;) {
    const uint32_t length = DirEntryLength(bytes + at, blockSize_);
    const uint32_t nameLength = bytes[at + 6];
    if (length < 8 || at + 8 + nameLength > blockSize_) break;
    if (Common::LoadLe32(bytes + at) != 0) {
      const uint32_t hash = DirNameHash(hashVersion_, seed_, bytes + at + 8, nameLength);
      self.low = std::min(self.low, hash);
      self.high = std::max(self.high, hash);
    }
    at += length;
  }
}

void DirIndexCheck::AddBlock(uint64_t logical, const uint8_t* bytes) {
  if (logical >= kBlockMask) Fail("DirIndexCheck::AddBlock");
  if (blocks_.size() <= logical) blocks_.resize(logical + 1);
  if (logical == 0) {
    const uint8_t infoLength = bytes[kInfoLength];
    const uint8_t version = bytes[kHashVersion];
    if (Common::LoadLe32(bytes + kReservedZero) != 0 || infoLength < 8 || version > kDirHashTea ||
        (bytes[kRootFlags] & kIncompatFlag) != 0 || bytes[kIndirectLevels] > kMaxIndirectLevels)
      Fail("DirIndexCheck::AddBlock");
    hashVersion_ = static_cast<uint8_t>(version + (unsignedHash_ ? 3 : 0));
    depth_ = bytes[kIndirectLevels] + 1u;
    ParseEntries(0, bytes, kRootInfo + infoLength);
    return;
  }
  // A node: one unused entry over the whole block, then the node's limit.
  const bool node =
      Common::LoadLe32(bytes) == 0 && DirEntryLength(bytes, blockSize_) == blockSize_ &&
      bytes[6] == 0 &&
      Common::LoadLe16(bytes + kNodeEntries) == (blockSize_ - kNodeEntries) / kEntryBytes;
  if (node)
    ParseEntries(logical, bytes, kNodeEntries);
  else
    HashNames(logical, bytes);
}

void DirIndexCheck::Finish(uint64_t blocks) {
  if (blocks_.empty() || !blocks_[0].node || blocks > kBlockMask || blocks < blocks_.size())
    Fail("DirIndexCheck::Finish");
  blocks_.resize(blocks);
  constexpr uint32_t kNone = ~0u;
  // Per block: the entry that names it (the root is named by none).
  std::vector<uint32_t> namedBy(blocks, kNone);
  for (uint32_t r = 0; r < references_.size(); ++r) {
    const Reference& ref = references_[r];
    if (ref.child >= blocks || ref.child == 0 || namedBy[ref.child] != kNone)
      Fail("DirIndexCheck::Finish");
    namedBy[ref.child] = r;
  }
  for (uint64_t b = 1; b < blocks; ++b)
    if (namedBy[b] == kNone) Fail("DirIndexCheck::Finish");
  auto parentOf = [&](uint64_t b) { return references_[namedBy[b]].parent; };
  // A node's range is that of its first and last leaves.
  for (uint64_t b = 1; b < blocks; ++b) {
    if (blocks_[b].node) continue;
    const Reference& ref = references_[namedBy[b]];
    if (ref.first) blocks_[ref.parent].low = blocks_[b].low;
    if (ref.last) blocks_[ref.parent].high = blocks_[b].high;
  }
  for (uint64_t b = 1; b < blocks; ++b) {
    const Reference& ref = references_[namedBy[b]];
    // Names below the entry's hash belong to the entry before it; a name
    // may equal the next entry's hash, whose collisions it continues.
    if ((!ref.first && blocks_[b].low < ref.low) || blocks_[b].high > ref.high)
      Fail("DirIndexCheck::Finish");
    if (blocks_[b].node) continue;
    // A leaf: its chain of parents reaches the root in exactly depth_ steps.
    uint64_t at = b;
    uint32_t steps = 0;
    while (at != 0 && steps <= depth_) at = parentOf(at), ++steps;
    if (at != 0 || steps != depth_) Fail("DirIndexCheck::Finish");
  }
}

}  // namespace resizer
