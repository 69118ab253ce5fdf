// Reading ReiserFS keys of both forms.
#include "fs/reiserfs/reiserfs_key.h"

#include "common/byte_order.h"

namespace resizer::reiserfs {

namespace {

// A value outside the four known ones becomes kOther instead of an error, so a key with a damaged
// type can still be read and compared.
ItemType TypeOfUniqueness(uint32_t uniqueness) {
  switch (uniqueness) {
    case kUniquenessStatData:
      return ItemType::kStatData;
    case kUniquenessIndirect:
      return ItemType::kIndirect;
    case kUniquenessDirect:
      return ItemType::kDirect;
    case kUniquenessDirectory:
      return ItemType::kDirectory;
    default:
      return ItemType::kOther;
  }
}

ItemType TypeOfNewForm(uint64_t word) {
  // The shift leaves only the top 4 bits: 0x2000000000000001 gives 2, a direct item, at offset 1.
  switch (word >> 60) {
    case 0:
      return ItemType::kStatData;
    case 1:
      return ItemType::kIndirect;
    case 2:
      return ItemType::kDirect;
    case 3:
      return ItemType::kDirectory;
    default:
      return ItemType::kOther;
  }
}

Key ReadKey(const uint8_t* k, bool newForm) {
  Key key;
  key.dirId = Common::LoadLe32(k);
  key.objectId = Common::LoadLe32(k + 4);
  if (newForm) {
    const uint64_t word = Common::LoadLe64(k + 8);
    // Without the mask the type bits would count as part of the offset and upset the key order.
    key.offset = word & kKeyOffsetMask;
    key.type = TypeOfNewForm(word);
  } else {
    key.offset = Common::LoadLe32(k + 8);
    key.type = TypeOfUniqueness(Common::LoadLe32(k + 12));
  }
  return key;
}

}  // namespace

bool NewKeyForm(const uint8_t* itemHead) {
  // Only the low 12 bits decide; a version of 0x1000 still means the 3.5 form.
  return (Common::LoadLe16(itemHead + kIhVersion) & 0x0FFF) != 0;
}

Key ItemKey(const uint8_t* itemHead) {
  return ReadKey(itemHead + kIhKey, NewKeyForm(itemHead));
}

bool NewFormKey(const uint8_t* k) {
  // In a 3.5 key these are the top bits of the uniqueness: 500 gives 0 and 0xFFFFFFFF gives 15,
  // both outside 1 to 3.
  const uint64_t type = Common::LoadLe64(k + 8) >> 60;
  return type >= 1 && type <= 3;
}

Key InternalKey(const uint8_t* k) {
  return ReadKey(k, NewFormKey(k));
}

}  // namespace resizer::reiserfs
