// The inode table of the XFS whole check.
#include "fs/xfs/xfs_inode_table.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::xfs {

namespace {

// The four bits of `slot` in a nibble array.
uint8_t Nibble(const std::vector<uint8_t>& nibbles, uint64_t slot) {
  // An even slot sits in the low half of its byte and an odd one in the high half: slot 5 is the
  // high half of byte 2.
  return (nibbles[slot / 2] >> (slot % 2 ? 4 : 0)) & 0xF;
}

void SetNibble(std::vector<uint8_t>& nibbles, uint64_t slot, uint8_t value) {
  uint8_t& byte = nibbles[slot / 2];
  const unsigned shift = slot % 2 ? 4 : 0;
  byte = static_cast<uint8_t>((byte & ~(0xF << shift)) | (value << shift));
}

}  // namespace

InodeTable::InodeTable(uint32_t groups, uint32_t inodeBits)
    : inodeBits_(inodeBits), chunks_(groups), types_(groups), links_(groups), expected_(groups) {}

void InodeTable::AddChunk(uint32_t group, const InodeChunk& chunk) {
  std::vector<InodeChunk>& chunks = chunks_[group];
  // Chunks must arrive in rising order without overlap, since Find searches them by bisection;
  // after a chunk at 64 the next may start at 128 but not at 127. The sum is taken in 64 bits so
  // that it cannot wrap.
  if (!chunks.empty() && chunk.firstInode < uint64_t{chunks.back().firstInode} + kInodesPerChunk)
    throw CorruptNode(OV_PLACE("xfs::InodeTable::ChunkOrder"));
  chunks.push_back(chunk);
}

// Sizes the per-inode arrays from the chunks added so far, so it runs after the last AddChunk and
// before SetInUse, AddName or Expect. Running it again would zero what those have gathered.
void InodeTable::Seal() {
  for (size_t g = 0; g < chunks_.size(); ++g) {
    types_[g].assign(chunks_[g].size() * kInodesPerChunk / 2, 0);
    expected_[g].assign(chunks_[g].size() * kInodesPerChunk / 2, 0);
    links_[g].assign(chunks_[g].size() * kInodesPerChunk, 0);
  }
}

bool InodeTable::Find(uint64_t inode, const InodeChunk** chunk, uint32_t* index, size_t* at) const {
  const uint64_t group = inode >> inodeBits_;
  if (group >= chunks_.size()) return false;
  const uint64_t agino = inode & ((uint64_t{1} << inodeBits_) - 1);
  const std::vector<InodeChunk>& chunks = chunks_[group];
  // Finds the first chunk that starts beyond the inode, so the one before it is the only one that
  // can hold it.
  auto it = std::upper_bound(chunks.begin(), chunks.end(), agino,
                             [](uint64_t n, const InodeChunk& c) { return n < c.firstInode; });
  if (it == chunks.begin()) return false;
  --it;
  if (agino - it->firstInode >= kInodesPerChunk) return false;
  *index = static_cast<uint32_t>(agino - it->firstInode);
  // One bit of the hole mask stands for a run of kInodesPerHoleBit inodes; those in a hole count
  // as absent.
  if ((it->holes >> (*index / kInodesPerHoleBit)) & 1) return false;
  *chunk = &*it;
  *at = static_cast<size_t>(it - chunks.begin());
  return true;
}

InodeTable::State InodeTable::StateOf(uint64_t inode) const {
  const InodeChunk* chunk = nullptr;
  uint32_t index = 0;
  size_t at = 0;
  if (!Find(inode, &chunk, &index, &at)) return State::kAbsent;
  return (chunk->free >> index) & 1 ? State::kFree : State::kInUse;
}

// Slots count the holes too, so chunk 2, index 5 is slot 2 * 64 + 5 = 133 whatever is absent
// before it.
bool InodeTable::Slot(uint64_t inode, uint64_t* slot) const {
  const InodeChunk* chunk = nullptr;
  uint32_t index = 0;
  size_t at = 0;
  if (!Find(inode, &chunk, &index, &at)) return false;
  *slot = at * kInodesPerChunk + index;
  return true;
}

void InodeTable::SetInUse(uint64_t inode, FileType type, uint32_t links) {
  uint64_t slot = 0;
  if (!Slot(inode, &slot))
    ThrowInternal("Internal error: inode outside its chunks",
                  OV_PLACE("xfs::InodeTable::SetInUse"));
  const uint64_t group = inode >> inodeBits_;
  SetNibble(types_[group], slot, type);
  // The tally starts at minus the link count and AddName raises it, in either order, because
  // unsigned arithmetic wraps: 2 links give 0xFFFFFFFE, and two names bring it back to 0. A second
  // call for one inode would subtract twice.
  links_[group][slot] -= links;
}

void InodeTable::AddName(uint64_t inode) {
  uint64_t slot = 0;
  if (StateOf(inode) != State::kInUse || !Slot(inode, &slot))
    throw CorruptDirectory(OV_PLACE("xfs::InodeTable::InodeNotInUse"));
  ++links_[inode >> inodeBits_][slot];
}

FileType InodeTable::TypeOf(uint64_t inode) const {
  uint64_t slot = 0;
  if (!Slot(inode, &slot)) return kFtUnknown;
  return static_cast<FileType>(Nibble(types_[inode >> inodeBits_], slot));
}

void InodeTable::Expect(uint64_t inode, FileType type, uint64_t reading) {
  uint64_t slot = 0;
  if (StateOf(inode) != State::kInUse || !Slot(inode, &slot))
    throw CorruptDirectory(OV_PLACE("xfs::InodeTable::InodeNotInUse"));
  // Relies on inodes being read in rising number: a lower one already has its type set, while the
  // others wait for Finish.
  if (inode < reading) {
    if (TypeOf(inode) != type) throw CorruptDirectory(OV_PLACE("xfs::InodeTable::FileType"));
    return;
  }
  std::vector<uint8_t>& expected = expected_[inode >> inodeBits_];
  const uint8_t held = Nibble(expected, slot);
  if (held != 0 && held != type + 1) throw CorruptDirectory(OV_PLACE("xfs::InodeTable::FileType"));
  // Stored as type + 1, so that 0 can mean no name has stated a type.
  SetNibble(expected, slot, static_cast<uint8_t>(type + 1));
}

// Valid only once every inode and name has been entered, as it settles the types Expect put off
// and the link tallies.
void InodeTable::Finish() {
  for (size_t g = 0; g < expected_.size(); ++g) {
    for (uint64_t slot = 0; slot < 2 * expected_[g].size(); ++slot) {
      const uint8_t held = Nibble(expected_[g], slot);
      if (held != 0 && held != Nibble(types_[g], slot) + 1)
        throw CorruptDirectory(OV_PLACE("xfs::InodeTable::FileType"));
    }
  }
  // A tally off zero: a link count that is not the number of names.
  for (const std::vector<uint32_t>& tallies : links_) {
    if (std::any_of(tallies.begin(), tallies.end(), [](uint32_t t) { return t != 0; }))
      throw CorruptInode(OV_PLACE("xfs::InodeTable::LinkCount"));
  }
}

}  // namespace resizer::xfs
