// Extended attributes kept inside an XFS inode's attribute fork (short
// form), checked as the kernel's fork verifier reads them and as xfs_repair
// judges them (xfs_shortform_attr.cc).
#pragma once

#include "common/byte_order.h"

namespace resizer::xfs {

// Checks the short-form attribute list at the start of `fork` (the whole
// attribute fork's room); throws CorruptInode when it is damaged.
void CheckShortformAttributes(Common::ByteSpan fork);

}  // namespace resizer::xfs
