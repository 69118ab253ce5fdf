// The file types the check learns from directory entries and inode records.
#include "fs/ext/inode_type_map.h"

namespace resizer {

namespace {

// A cell holds the type in its low three bits; bit 3 marks a type read from
// the inode itself, clear for one only an entry has named so far.
constexpr uint8_t kFromInode = 0x8, kTypeBits = 0x7;

}  // namespace

void InodeTypeMap::Init(uint64_t inodes) {
  nibbles_.assign((inodes + 1) / 2, 0);
  nibbles_.shrink_to_fit();
  count_ = inodes;
}

uint8_t InodeTypeMap::Get(uint64_t index) const {
  return static_cast<uint8_t>(nibbles_[index / 2] >> (index % 2 * 4) & 0xF);
}

void InodeTypeMap::Set(uint64_t index, uint8_t value) {
  uint8_t& cell = nibbles_[index / 2];
  const int shift = static_cast<int>(index % 2 * 4);
  cell = static_cast<uint8_t>((cell & ~(0xF << shift)) | (value & 0xF) << shift);
}

bool InodeTypeMap::Expect(uint64_t index, uint8_t type) {
  if (index >= count_) return true;
  const uint8_t known = Get(index);
  if (known == 0) {
    Set(index, type & kTypeBits);
    return type <= kTypeBits;
  }
  return (known & kTypeBits) == type;
}

bool InodeTypeMap::Record(uint64_t index, uint8_t type) {
  if (index >= count_) return true;
  const uint8_t known = Get(index);
  Set(index, static_cast<uint8_t>(kFromInode | (type & kTypeBits)));
  return known == 0 || (known & kTypeBits) == type;
}

uint8_t EntryTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x8000:
      return 1;
    case 0x4000:
      return 2;
    case 0x2000:
      return 3;
    case 0x6000:
      return 4;
    case 0x1000:
      return 5;
    case 0xC000:
      return 6;
    case 0xA000:
      return 7;
    default:
      return 0;
  }
}

}  // namespace resizer
