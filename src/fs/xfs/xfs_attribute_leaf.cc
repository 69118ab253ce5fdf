// An attribute leaf: a header (sibling links and magic, on version 5 the
// self-describing fields; then the entry count, the bytes the names and
// values use, the first byte of that name area, whether it has holes, and
// the free map), the entries (hash, place of the name, flags) in hash
// order from the header on, and the names with their values (or with the
// place of a value kept in blocks of its own) packed toward the block's
// end. The kernel keeps no name below the first used byte and the used
// bytes at the sum of the names' sizes; xfs_repair clears the fork where
// an entry's hash is not its name's, a name is empty, holds a NUL or
// overlaps another, an entry is flagged incomplete or names lie outside
// the name area.
#include "fs/xfs/xfs_attribute_leaf.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/framework/fs_errors.h"
#include "fs/xfs/xfs_directory_tally.h"
#include "fs/xfs/xfs_format.h"

namespace resizer::xfs {

namespace {

constexpr size_t kEntryBytes = 8;  // hash, name place, flags, padding
constexpr uint8_t kLocal = 0x01;   // the value follows the name
constexpr uint8_t kParent = 0x08;  // a parent pointer, hashed otherwise
constexpr uint8_t kIncomplete = 0x80;
constexpr uint8_t kKnownFlags = kLocal | 0x02 | 0x04 | kParent | kIncomplete;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

size_t RoundUp4(size_t n) {
  return (n + 3) & ~size_t{3};
}

}  // namespace

void CheckAttributeLeaf(Common::ByteSpan block, bool v5, std::vector<RemoteValue>* remotes) {
  const uint8_t* p = block.data();
  const size_t size = block.size();
  const size_t header = v5 ? kAttrLeafHeaderV5 : kAttrLeafHeaderV4;
  const size_t at = v5 ? kDaCountV5 : kDaCountV4;
  const size_t count = Common::LoadBe16(p + at);
  const size_t used = Common::LoadBe16(p + at + 2);
  size_t firstUsed = Common::LoadBe16(p + at + 4);
  const bool holes = p[at + 6] != 0;
  // A first used byte of 0 stands for a block of 64 KiB, whose size does
  // not fit the field.
  if (firstUsed == 0 && size > 0xFFFF) firstUsed = size;
  if (firstUsed > size || header + count * kEntryBytes > firstUsed)
    Corrupt(OV_PLACE("xfs::AttributeLeafHeader"));
  std::vector<std::pair<size_t, size_t>> names;  // place and size
  names.reserve(count);
  uint32_t lastHash = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = p + header + i * kEntryBytes;
    const uint32_t hash = Common::LoadBe32(e);
    const size_t place = Common::LoadBe16(e + 4);
    const uint8_t flags = e[6];
    if (hash < lastHash || place < firstUsed || place >= size || (flags & ~kKnownFlags) != 0 ||
        (flags & kIncomplete) != 0)
      Corrupt(OV_PLACE("xfs::AttributeLeafEntry"));
    lastHash = hash;
    const bool local = (flags & kLocal) != 0;
    // Local: value length (16 bits), name length, name, value. Remote:
    // the value's first fork block, value length (32 bits), name length,
    // name.
    const size_t nameAt = place + (local ? 3 : 9);
    if (nameAt >= size) Corrupt(OV_PLACE("xfs::AttributeLeafName"));
    const size_t nameBytes = p[nameAt - 1];
    const size_t valueBytes = local ? Common::LoadBe16(p + place) : 0;
    // A remote name's size counts the 12 bytes its header structure
    // takes with padding, less one, as the kernel counts it.
    const size_t entryBytes = RoundUp4((local ? 3 : 11) + nameBytes + valueBytes);
    if (nameBytes == 0 || entryBytes > size - place ||
        std::memchr(p + nameAt, 0, nameBytes) != nullptr)
      Corrupt(OV_PLACE("xfs::AttributeLeafName"));
    if ((flags & kParent) == 0 && DirectoryNameHash(p + nameAt, nameBytes, false) != hash)
      Corrupt(OV_PLACE("xfs::AttributeLeafHash"));
    names.emplace_back(place, entryBytes);
    if (!local) remotes->push_back({Common::LoadBe32(p + place), Common::LoadBe32(p + place + 4)});
  }
  // The names lie in the area from the first used byte on, none over
  // another; the used bytes are their sizes. A leaf not flagged as having
  // holes starts its names at that byte (xfs_repair resets it otherwise); a
  // split or removal that left holes may leave it below the lowest name.
  std::sort(names.begin(), names.end());
  size_t end = 0, sum = 0;
  for (const auto& [place, bytes] : names) {
    if (place < end) Corrupt(OV_PLACE("xfs::AttributeLeafOverlap"));
    end = place + bytes;
    sum += bytes;
  }
  if (sum != used || (!holes && count != 0 && names.front().first != firstUsed))
    Corrupt(OV_PLACE("xfs::AttributeLeafHeader"));
}

}  // namespace resizer::xfs
