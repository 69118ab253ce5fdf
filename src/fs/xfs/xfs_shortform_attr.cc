// Extended attributes kept inside their XFS inode (short form), read as the
// kernel's attribute-fork verifier reads them and as xfs_repair judges them:
// a 4-byte header (total bytes of the list, entry count, padding) followed
// by `count` entries of a name length, a value length, namespace flags and
// the name and value bytes. The total lies inside the fork and is exactly
// the header and its entries; every entry lies inside the total, has a name
// without a NUL and at most one namespace flag, with no other flag (the
// kernel refuses to read the attributes otherwise). An empty list is only ever the bare
// header.
#include "fs/xfs/xfs_shortform_attr.h"

#include <algorithm>
#include <bit>

#include "fs/framework/fs_errors.h"

namespace resizer::xfs {

namespace {

constexpr size_t kHeaderBytes = 4;       // total (16 bits), count, padding
constexpr size_t kEntryHeaderBytes = 3;  // name length, value length, flags
// The namespaces: trusted, secure and parent pointers (which kernels that
// know them read on any volume); none is the user namespace.
constexpr uint8_t kNamespaces = 0x2 | 0x4 | 0x8;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptInode(place);
}

}  // namespace

void CheckShortformAttributes(Common::ByteSpan fork) {
  uint16_t total = 0;
  if (!Common::GetBe16(fork, 0, &total) || total < kHeaderBytes || total > fork.size())
    Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeSize"));
  const uint8_t* p = fork.data();
  const uint32_t count = p[2];
  size_t at = kHeaderBytes;
  for (uint32_t i = 0; i < count; ++i) {
    if (total - at < kEntryHeaderBytes)
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeEntry"));
    const size_t nameBytes = p[at], valueBytes = p[at + 1];
    const uint8_t flags = p[at + 2];
    if (nameBytes == 0 || (flags & ~kNamespaces) != 0 || std::popcount(flags) > 1)
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeEntry"));
    const size_t entryBytes = kEntryHeaderBytes + nameBytes + valueBytes;
    if (entryBytes > total - at) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeEntry"));
    // A name holds no NUL (xfs_repair removes the entry).
    const uint8_t* name = p + at + kEntryHeaderBytes;
    if (std::find(name, name + nameBytes, 0) != name + nameBytes)
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeName"));
    at += entryBytes;
  }
  if (at != total) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeSize"));
}

}  // namespace resizer::xfs
