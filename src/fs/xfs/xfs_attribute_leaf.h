// Extended attributes kept in a leaf block of an XFS inode's attribute
// fork, checked entry by entry as the kernel's leaf verifier reads them
// and as xfs_repair judges them (xfs_attribute_leaf.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"

namespace resizer::xfs {

// A value kept in blocks of its own: the fork block it starts at, its bytes.
struct RemoteValue {
  uint32_t firstBlock = 0;
  uint32_t bytes = 0;
};

// Checks the header, the entries and the names of the attribute leaf
// `block` (whose magic and, on version 5, CRC and owner were checked);
// throws CorruptNode when it is damaged. The values its entries keep in
// blocks of their own are added to `remotes`.
void CheckAttributeLeaf(Common::ByteSpan block, bool v5, std::vector<RemoteValue>* remotes);

}  // namespace resizer::xfs
