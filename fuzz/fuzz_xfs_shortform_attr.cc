// Fuzzes the check of attributes kept in an XFS inode (short form): the
// input is the attribute fork's room, as the inode holds it. The check must
// end clean or with its corruption error, never read outside the fork. The
// seeds are attribute forks of a volume the kernel wrote.
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fs/xfs/xfs_shortform_attr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    resizer::xfs::CheckShortformAttributes(Common::ByteSpan(data, size));
  } catch (const Common::Error&) {
  }
  return 0;
}
