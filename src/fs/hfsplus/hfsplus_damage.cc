// Throwing the corruption results of HFS Plus damage (hfsplus_damage.h).
#include "fs/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

void ThrowDamage(const Damage& damage, const Common::ErrorPlace& caller) {
  switch (damage.code) {
    case kErrCorruptNode:
      throw CorruptNode(caller);
    case kErrInvalidBlockList:
      throw InvalidBlockList(caller);
    case kErrCorruptBlockBitmap:
      throw CorruptBlockBitmap(caller);
    case kErrCorruptDirectory:
      throw CorruptDirectory(caller);
    case kErrCorruptAttributeList:
      throw CorruptAttributeList(caller);
    case kErrUnfinishedTransactions:
      throw UnfinishedTransactions(caller);
    default:
      // A kind without its class is a fault of this table, not of the volume.
      ThrowInternal("Internal error: HFS+ damage of no error class", caller);
  }
}

}  // namespace resizer::hfsplus
