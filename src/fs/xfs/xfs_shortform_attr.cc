// Extended attributes kept inside their XFS inode (short form), read as the
// kernel's attribute-fork verifier reads them and as xfs_repair judges them:
// a 4-byte header (total bytes of the list, entry count, padding) followed
// by `count` entries of a name length, a value length, namespace flags and
// the name and value bytes. The total lies inside the fork and is exactly
// the header and its entries; every entry lies inside the total, has a name
// and at most one namespace (the trusted or the secure one; none is the
// user namespace). An empty list is only ever the bare header.
#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_fork_check.h"

namespace resizer::xfs {

namespace {

constexpr size_t kHeaderBytes = 4;       // total (16 bits), count, padding
constexpr size_t kEntryHeaderBytes = 3;  // name length, value length, flags
constexpr uint8_t kNamespaceTrusted = 0x2, kNamespaceSecure = 0x4;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptInode(place);
}

}  // namespace

void ForkCheck::CheckShortformAttributes(Common::ByteSpan fork) const {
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
    if (nameBytes == 0 || (flags & ~(kNamespaceTrusted | kNamespaceSecure)) != 0 ||
        flags == (kNamespaceTrusted | kNamespaceSecure))
      Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeEntry"));
    const size_t entryBytes = kEntryHeaderBytes + nameBytes + valueBytes;
    if (entryBytes > total - at) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeEntry"));
    at += entryBytes;
  }
  if (at != total) Corrupt(OV_PLACE("xfs::ForkCheck::ShortformAttributeSize"));
}

}  // namespace resizer::xfs
