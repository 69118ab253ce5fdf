// The inode table of the XFS whole check.
#include "fs/xfs/xfs_inode_table.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer::xfs {

InodeTable::InodeTable(uint32_t groups, uint32_t inodeBits)
    : inodeBits_(inodeBits), chunks_(groups), types_(groups) {}

void InodeTable::AddChunk(uint32_t group, const InodeChunk& chunk) {
  std::vector<InodeChunk>& chunks = chunks_[group];
  if (!chunks.empty() && chunk.firstInode < uint64_t{chunks.back().firstInode} + kInodesPerChunk)
    throw CorruptNode(OV_PLACE("xfs::InodeTable::ChunkOrder"));
  chunks.push_back(chunk);
}

void InodeTable::Seal() {
  for (size_t g = 0; g < chunks_.size(); ++g)
    types_[g].assign(chunks_[g].size() * kInodesPerChunk / 2, 0);
}

bool InodeTable::Find(uint64_t inode, const InodeChunk** chunk, uint32_t* index, size_t* at) const {
  const uint64_t group = inode >> inodeBits_;
  if (group >= chunks_.size()) return false;
  const uint64_t agino = inode & ((uint64_t{1} << inodeBits_) - 1);
  const std::vector<InodeChunk>& chunks = chunks_[group];
  auto it = std::upper_bound(chunks.begin(), chunks.end(), agino,
                             [](uint64_t n, const InodeChunk& c) { return n < c.firstInode; });
  if (it == chunks.begin()) return false;
  --it;
  if (agino - it->firstInode >= kInodesPerChunk) return false;
  *index = static_cast<uint32_t>(agino - it->firstInode);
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

void InodeTable::SetType(uint64_t inode, FileType type) {
  const InodeChunk* chunk = nullptr;
  uint32_t index = 0;
  size_t at = 0;
  if (!Find(inode, &chunk, &index, &at))
    ThrowInternal("Internal error: inode outside its chunks", OV_PLACE("xfs::InodeTable::SetType"));
  const uint64_t slot = at * kInodesPerChunk + index;
  uint8_t& byte = types_[inode >> inodeBits_][slot / 2];
  const unsigned shift = slot % 2 ? 4 : 0;
  byte = static_cast<uint8_t>((byte & ~(0xF << shift)) | (type << shift));
}

FileType InodeTable::TypeOf(uint64_t inode) const {
  const InodeChunk* chunk = nullptr;
  uint32_t index = 0;
  size_t at = 0;
  if (!Find(inode, &chunk, &index, &at)) return kFtUnknown;
  const uint64_t slot = at * kInodesPerChunk + index;
  return static_cast<FileType>((types_[inode >> inodeBits_][slot / 2] >> (slot % 2 ? 4 : 0)) & 0xF);
}

void InodeTable::Expect(uint64_t inode, FileType type, uint64_t reading) {
  if (StateOf(inode) != State::kInUse)
    throw CorruptDirectory(OV_PLACE("xfs::InodeTable::InodeNotInUse"));
  if (inode < reading) {
    if (TypeOf(inode) != type) throw CorruptDirectory(OV_PLACE("xfs::InodeTable::FileType"));
    return;
  }
  waiting_.push_back({inode, type});
}

void InodeTable::Finish() {
  for (const Expectation& e : waiting_) {
    if (TypeOf(e.inode) != e.type) throw CorruptDirectory(OV_PLACE("xfs::InodeTable::FileType"));
  }
  std::vector<Expectation>().swap(waiting_);
}

}  // namespace resizer::xfs
