// The on-disk layout of ReFS version 1 as far as the processor reads it: the
// boot sector, page references, superblock and checkpoint pages, table
// pages and the B+-tree nodes inside them. Every structure is little-endian;
// metadata pages are 16 KiB and clusters 64 KiB.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"

namespace resizer::refs {

inline constexpr uint32_t kClusterBytes = 65536;
inline constexpr uint32_t kPageBytes = 16384;
inline constexpr uint32_t kPagesPerCluster = kClusterBytes / kPageBytes;
inline constexpr size_t kReferenceBytes = 24;
inline constexpr size_t kNodeOffset = 48;
inline constexpr size_t kNodeBytes = kPageBytes - kNodeOffset;

// Table numbers in a table page's identifier.
inline constexpr uint64_t kObjectTable = 2, kVolumeInformation = 0x500, kClusterAllocator = 13;
inline constexpr uint64_t kLabelKey = 0x510;

// The 16-bit rotate-and-add checksum of the boot sector over bytes 3 to 21
// and 24 up to `checkedBytes`.
uint16_t BootChecksum(Common::ByteSpan sector, size_t checkedBytes);

// A page reference: the page number and the CRC-64 of the page.
struct PageReference {
  uint64_t page = 0;
  uint64_t checksum = 0;
};

// Decodes the reference at `offset`; false unless its page number is not 0
// and below `pageLimit` and its checksum words have their fixed values.
bool DecodeReference(Common::ByteSpan bytes, size_t offset, uint64_t pageLimit, PageReference* out);
// True when a whole page is the one the reference names and checksums.
bool PageMatches(Common::ByteSpan page, const PageReference& reference);
// True when the page's self-reference at `offset` carries the checksum of the
// page with those 24 bytes zeroed.
bool SelfChecksumMatches(Common::ByteSpan page, size_t offset);

// One validated entry of a node.
struct NodeEntry {
  Common::ByteSpan key;
  Common::ByteSpan value;
  size_t keyOffset = 0;
  size_t valueOffset = 0;
  uint16_t flags = 0;
};

// Decodes a node's index header, entry-offset array and entries; false when
// any offset or length breaks the layout. `inner` tells a node whose entries
// are child references.
bool ParseNode(Common::ByteSpan node, std::vector<NodeEntry>* entries, bool* inner);

}  // namespace resizer::refs
