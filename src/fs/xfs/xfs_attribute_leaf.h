// Extended attributes kept in a leaf block of an XFS inode's attribute
// fork, checked entry by entry as the kernel's leaf verifier reads them
// and as xfs_repair judges them (xfs_attribute_leaf.cc).
#pragma once

#include "common/byte_order.h"

namespace resizer::xfs {

// Checks the header, the entries and the names of the attribute leaf
// `block` (whose magic and, on version 5, CRC and owner were checked);
// throws CorruptNode when it is damaged.
void CheckAttributeLeaf(Common::ByteSpan block, bool v5);

}  // namespace resizer::xfs
