// The hashed directory index: root header, index nodes and the tree they
// form over the directory's blocks.
#include "fs/ext/dir_index_check.h"

#include "common/byte_order.h"
#include "fs/ext/ext2fs_processor.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Root header offsets (after the 12-byte "." and the ".." entry's header).
constexpr uint32_t kRootInfo = 24, kReservedZero = 24, kHashVersion = 28, kInfoLength = 29,
                   kIndirectLevels = 30, kRootFlags = 31;
constexpr uint32_t kEntryBytes = 8, kNodeEntries = 8;
// Hash versions a root may name: legacy, half MD4, TEA.
constexpr uint8_t kLastHashVersion = 2;
// A root flag the reader must understand; none is defined.
constexpr uint8_t kIncompatFlag = 0x1;
// Without the large-directory feature an index has at most one level of
// nodes below the root.
constexpr uint8_t kMaxIndirectLevels = 1;
constexpr uint32_t kBlockMask = 0x0FFFFFFF;

[[noreturn]] void Fail(const char* where) {
  throw CorruptIndex(OV_PLACE(where));
}

}  // namespace

void DirIndexCheck::ParseEntries(uint64_t logical, const uint8_t* bytes, uint32_t offset) {
  if (offset + kEntryBytes > blockSize_) Fail("DirIndexCheck::ParseEntries");
  const uint32_t limit = Common::LoadLe16(bytes + offset);
  const uint32_t count = Common::LoadLe16(bytes + offset + 2);
  if (limit != (blockSize_ - offset) / kEntryBytes || count > limit)
    Fail("DirIndexCheck::ParseEntries");
  uint32_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = bytes + offset + i * kEntryBytes;
    // Entry 0 carries the count and limit where the others have a hash.
    const uint32_t hash = i == 0 ? 0 : Common::LoadLe32(entry) & ~1u;
    if (hash < previous) Fail("DirIndexCheck::ParseEntries");
    previous = hash;
    references_.push_back(
        Reference{Common::LoadLe32(entry + 4) & kBlockMask, static_cast<uint32_t>(logical)});
  }
}

void DirIndexCheck::AddBlock(uint64_t logical, const uint8_t* bytes) {
  if (logical >= kBlockMask) Fail("DirIndexCheck::AddBlock");
  if (isNode_.size() <= logical) isNode_.resize(logical + 1, false);
  if (logical == 0) {
    const uint8_t infoLength = bytes[kInfoLength];
    if (Common::LoadLe32(bytes + kReservedZero) != 0 || infoLength < 8 ||
        bytes[kHashVersion] > kLastHashVersion || (bytes[kRootFlags] & kIncompatFlag) != 0 ||
        bytes[kIndirectLevels] > kMaxIndirectLevels)
      Fail("DirIndexCheck::AddBlock");
    depth_ = bytes[kIndirectLevels] + 1u;
    isNode_[0] = true;
    ParseEntries(0, bytes, kRootInfo + infoLength);
    return;
  }
  // A node: one unused entry over the whole block, then the node's limit.
  const bool node =
      Common::LoadLe32(bytes) == 0 && DirEntryLength(bytes, blockSize_) == blockSize_ &&
      bytes[6] == 0 &&
      Common::LoadLe16(bytes + kNodeEntries) == (blockSize_ - kNodeEntries) / kEntryBytes;
  if (!node) return;
  isNode_[logical] = true;
  ParseEntries(logical, bytes, kNodeEntries);
}

void DirIndexCheck::Finish(uint64_t blocks) {
  if (isNode_.empty() || !isNode_[0] || blocks > kBlockMask) Fail("DirIndexCheck::Finish");
  constexpr uint32_t kNone = ~0u;
  std::vector<uint32_t> parent(blocks, kNone);
  for (const Reference& r : references_) {
    // Block 0 is the root, which no entry names.
    if (r.child >= blocks || r.child == 0 || r.parent >= blocks || parent[r.child] != kNone)
      Fail("DirIndexCheck::Finish");
    parent[r.child] = r.parent;
  }
  for (uint64_t b = 1; b < blocks; ++b)
    if (parent[b] == kNone) Fail("DirIndexCheck::Finish");
  for (uint64_t b = 1; b < blocks; ++b) {
    if (b < isNode_.size() && isNode_[b]) continue;
    // A leaf: its chain of parents reaches the root in exactly depth_ steps.
    uint32_t at = static_cast<uint32_t>(b), steps = 0;
    while (at != 0 && steps <= depth_) at = parent[at], ++steps;
    if (at != 0 || steps != depth_) Fail("DirIndexCheck::Finish");
  }
}

}  // namespace resizer
