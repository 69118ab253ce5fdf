// What the tree check learns of each object (file, folder, link, device)
// from its items, and the rules that tie its stat data to them: a known
// type that fits the items it has (a folder has directory items, a symbolic
// link no indirect item and only keys of the 3.5 form), a link count above
// zero, a size its items can hold (exactly their bytes for a folder), a
// block count equal to the blocks they use, as reiserfsck counts them, and
// data items that follow one another from the file's first byte with no
// gap.
//
// An object's items are consecutive in key order, and the check walks the
// tree in key order: an object's items are summed here as the walk passes
// them, and the object is checked when the walk has passed its last.
#pragma once

#include <cstdint>

namespace resizer::reiserfs {

struct ObjectParts {
  bool hasStat = false;
  bool oldStat = false;  // the 32-byte stat data of the 3.5 layout
  uint16_t mode = 0;
  uint64_t links = 0;
  uint64_t size = 0;
  uint64_t blocks = 0;  // in 512-byte units
  uint32_t directoryItems = 0;
  uint32_t dataItems = 0;        // direct and indirect items
  uint32_t indirectItems = 0;    // the indirect ones among them
  uint32_t newKeyDataItems = 0;  // data items whose keys have the 3.6 form
  uint64_t directoryBytes = 0;   // the directory items' lengths
  uint64_t directBytes = 0;      // the direct items' lengths, padding included
  uint64_t dataPointers = 0;     // non-zero block numbers of indirect items
  // One past the last byte the data items cover, and the size below or at
  // which their last unit (a block, or a tail's padding) would hold nothing.
  uint64_t dataEnd = 0;
  uint64_t dataFloor = 0;
};

// Takes in a stat-data item's fields (its length already checked).
void AddStatData(ObjectParts* object, const uint8_t* item, bool newLayout);
// Takes in a direct (`indirect` false) or indirect item at byte `offset`
// (1-based, as keys hold it) of `length` bytes, the object's items in key
// order. Throws CorruptInode when the item does not begin where the items
// before it end (the first at the file's first byte), or an indirect item
// not on a block.
void AddDataItem(ObjectParts* object, const uint8_t* item, uint32_t length, uint64_t offset,
                 bool indirect, uint32_t blockSize);
// Throws when the object's stat data and items disagree: CorruptInode for a
// missing stat data, an unknown type, items its type cannot have (or a
// folder without directory items) or a wrong block count;
// InconsistentLinkCount for a link count of zero; InvalidFileSize for a
// size its items cannot hold or one beyond the offsets a key reaches.
void CheckObject(const ObjectParts& object, uint32_t blockSize);

}  // namespace resizer::reiserfs
