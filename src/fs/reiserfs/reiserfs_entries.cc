// The ReiserFS check of directory items: each entry's head and name, its
// offset (the hash of its name, or the fixed offsets of "." and ".."), and
// the object it names.
//
// Entry heads lie at the item's start, the names from its end downwards:
// entry i's name runs from its location to the previous entry's (the item's
// end for the first), zero-padded, and the last name ends at the heads.
// reiserfsck names an entry whose offset does not hold its name's hash, and
// the kernel cannot find it by its name.
// An entry that names no object is one the kernel refuses to open (EACCES);
// "." must name the folder itself; a folder's ".." must name the folder
// whose entry names it, which the check sees from that entry's side (the
// root's, which no entry names, names the root's fixed parent).
#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/reiserfs/reiserfs_hash.h"
#include "fs/reiserfs/reiserfs_layout.h"
#include "fs/reiserfs/reiserfs_processor.h"

namespace resizer {

using namespace reiserfs;

namespace {

constexpr uint16_t kTypeMask = 0xF000;
constexpr uint16_t kDirectoryType = 0x4000;

bool IsDot(Common::ByteSpan name) {
  return name.size() == 1 && name[0] == '.';
}

bool IsDotDot(Common::ByteSpan name) {
  return name.size() == 2 && name[0] == '.' && name[1] == '.';
}

}  // namespace

void ReiserFSProcessor::CheckDirectoryItem(const Key& key, const uint8_t* item, uint32_t length,
                                           uint32_t entries) {
  if (uint64_t{entries} * kEntryHeadBytes > length) throw CorruptNode(OV_PLACE("ProcessNode"));
  // A directory item holds at least one entry: the kernel removes an item
  // with its last entry, and reiserfsck calls one of none corrupted.
  if (entries == 0) throw CorruptDirectory(OV_PLACE("ProcessNode"));
  // The item's key carries its first entry's offset: the kernel finds an
  // entry through the key, and reiserfsck cannot find the first one in an
  // item keyed otherwise.
  if (Common::LoadLe32(item + kDehOffset) != key.offset)
    throw CorruptDirectory(OV_PLACE("ProcessNode"));
  // A hash code no function has is read as r5, as reiserfsck does ("wrong
  // hash code", then r5's offsets are asked for); 0 leaves the hash to be
  // found from the names, and no offset is checked.
  const uint32_t hash = KnownHash(hashCode) || hashCode == kHashUnset ? hashCode : kHashR5;
  uint32_t end = length;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* head = item + i * kEntryHeadBytes;
    const uint32_t location = Common::LoadLe16(head + kDehLocation);
    if (location < entries * kEntryHeadBytes || location >= end)
      throw CorruptNode(OV_PLACE("ProcessNode"));
    if (Common::LoadLe16(head + kDehState) != kEntryVisible)
      throw CorruptDirectory(OV_PLACE("ProcessNode"));
    uint32_t bytes = end - location;
    end = location;
    const uint8_t* name = item + location;
    if (name[bytes - 1] == 0) {
      bytes = 0;
      while (name[bytes] != 0) ++bytes;
    }
    const Common::ByteSpan text = Common::Bytes(name, bytes);
    const uint32_t offset = Common::LoadLe32(head + kDehOffset);
    const uint32_t dirId = Common::LoadLe32(head + kDehDirId);
    const uint32_t objectId = Common::LoadLe32(head + kDehObjectId);
    if (IsDot(text)) {
      if (offset != kDotOffset || dirId != key.dirId || objectId != key.objectId)
        throw CorruptDirectory(OV_PLACE("ProcessNode"));
      continue;
    }
    if (IsDotDot(text)) {
      const bool root = key.dirId == kRootDirId && key.objectId == kRootObjectId;
      if (offset != kDotDotOffset ||
          (root && (dirId != kRootParentDirId || objectId != kRootParentObjectId)))
        throw CorruptDirectory(OV_PLACE("ProcessNode"));
      continue;
    }
    if (KnownHash(hash) && (offset & kEntryHashMask) != EntryHashBits(hash, text))
      throw CorruptDirectory(OV_PLACE("ProcessNode"));
    CheckEntryTarget(key, dirId, objectId);
  }
  // The names fill the item from its end down to the entry heads: an
  // entry count short of the heads leaves the last head's name between
  // them, which reiserfsck calls a corrupted entry structure.
  if (end != entries * kEntryHeadBytes) throw CorruptDirectory(OV_PLACE("ProcessNode"));
}

// The object an entry of `folder` names must have its stat data in the
// tree; a folder's ".." entry (at its fixed offset in its first directory
// item) must name `folder`. A folder without that entry, or without any
// directory item, is refused when the walk reaches it.
void ReiserFSProcessor::CheckEntryTarget(const Key& folder, uint32_t dirId, uint32_t objectId) {
  TreeLookup& lookup = *walk->lookup;
  TreeLookup::Item found;
  if (!lookup.Find(Key{dirId, objectId, 0, ItemType::kStatData}, &found))
    throw CorruptDirectory(OV_PLACE("ProcessNode"));
  if (found.length < 2 || (Common::LoadLe16(found.body) & kTypeMask) != kDirectoryType) return;
  if (!lookup.Floor(Key{dirId, objectId, kDotDotOffset, ItemType::kDirectory}, &found) ||
      found.key.Object() != (uint64_t{dirId} << 32 | objectId) ||
      found.key.type != ItemType::kDirectory)
    return;
  const uint32_t entries = found.count;
  if (uint64_t{entries} * kEntryHeadBytes > found.length) return;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* head = found.body + i * kEntryHeadBytes;
    if (Common::LoadLe32(head + kDehOffset) != kDotDotOffset) continue;
    if (Common::LoadLe32(head + kDehDirId) != folder.dirId ||
        Common::LoadLe32(head + kDehObjectId) != folder.objectId)
      throw CorruptDirectory(OV_PLACE("ProcessNode"));
    return;
  }
}

}  // namespace resizer
