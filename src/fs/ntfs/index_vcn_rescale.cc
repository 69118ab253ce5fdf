// Index VCNs across a change of cluster size (see index_vcn_rescale.h).
#include "fs/ntfs/index_vcn_rescale.h"

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/update_sequence.h"

namespace resizer::ntfs {

namespace {

// The offsets have different bases: this one and kBlockVcn count from the start of the root value
// or block, kKeyLength from the start of an entry, and kKeyFileAttributes from the start of the
// entry's key.
constexpr uint32_t kRootHeader = 0x10;
constexpr uint32_t kKeyLength = 0x0A;
constexpr uint32_t kKeyFileAttributes = 0x38;
constexpr uint32_t kKeyDirectory = 0x10000000;  // the file-name attributes' directory bit
constexpr uint32_t kBlockVcn = 0x10;

// Goes through the byte position: with 4096-byte blocks and clusters growing from 4096 to 8192
// bytes, the unit falls from 4096 to 512 and VCN 3 becomes 3 * 4096 / 512 = 24. In the other
// direction VCN 20 is byte 10240, no multiple of 4096, and is refused.
uint64_t Convert(uint64_t vcn, uint64_t from, uint64_t to) {
  if (vcn > ~uint64_t{0} / from || vcn * from % to != 0)
    throw CorruptIndex(OV_PLACE("UpdateIndex"));
  return vcn * from / to;
}

// The entries behind the index header at `header`, inside `room` bytes.
void RescaleEntries(uint8_t* header, uint32_t room, uint64_t from, uint64_t to, bool fileNames) {
  if (room < 16) throw CorruptIndex(OV_PLACE("UpdateIndex"));
  const uint32_t first = Common::LoadLe32(header);
  const uint32_t inUse = Common::LoadLe32(header + 4);
  // Both offsets count from the index header. With first <= inUse, and each length later held to
  // inUse - at, the unsigned subtraction in the loop cannot wrap.
  if (first < 16 || inUse > room || first > inUse) throw CorruptIndex(OV_PLACE("UpdateIndex"));
  // Only the last-entry flag ends the walk normally; entries that run out without one leave too
  // little room for another header and raise the error.
  for (uint32_t at = first;;) {
    if (inUse - at < kIndexEntryHeader) throw CorruptIndex(OV_PLACE("UpdateIndex"));
    uint8_t* e = header + at;
    const uint32_t length = Common::LoadLe16(e + 8);
    const uint32_t flags = Common::LoadLe32(e + 0x0C);
    if (length < kIndexEntryHeader || length > inUse - at)
      throw CorruptIndex(OV_PLACE("UpdateIndex"));
    // The sub-node VCN fills the last 8 bytes of an entry. The last entry can carry one too, so
    // this comes before the return below.
    if ((flags & kIndexEntrySubNode) && from != to) {
      if (length < kIndexEntryHeader + 8) throw CorruptIndex(OV_PLACE("UpdateIndex"));
      Common::StoreLe64(e + length - 8, Convert(Common::LoadLe64(e + length - 8), from, to));
    }
    if (flags & kIndexEntryLast) return;
    const uint32_t keyLength = Common::LoadLe16(e + kKeyLength);
    if (fileNames && keyLength >= kKeyFileAttributes + 4 &&
        keyLength <= length - kIndexEntryHeader) {
      uint8_t* field = e + kIndexEntryHeader + kKeyFileAttributes;
      const uint32_t attributes = Common::LoadLe32(field);
      Common::StoreLe32(field,
                        FileAttributesStoredPlain(attributes, (attributes & kKeyDirectory) != 0));
    }
    at += length;
  }
}

}  // namespace

void RescaleIndexRoot(uint8_t* value, uint32_t length, uint64_t sourceClusterBytes,
                      uint64_t destinationClusterBytes, bool fileNames) {
  if (length < kIndexRootMinimum) throw CorruptIndex(OV_PLACE("UpdateIndex"));
  const uint32_t blockBytes = Common::LoadLe32(value + 8);
  if (blockBytes < 512) throw CorruptIndex(OV_PLACE("UpdateIndex"));
  const uint64_t from = IndexVcnUnit(sourceClusterBytes, blockBytes);
  const uint64_t to = IndexVcnUnit(destinationClusterBytes, blockBytes);
  // A 4096-byte block gives 1 with 4096-byte clusters, and 4096 / 512 = 8 with 8192-byte clusters.
  value[0x0C] = static_cast<uint8_t>(blockBytes / to);
  if (from != to || fileNames)
    RescaleEntries(value + kRootHeader, length - kRootHeader, from, to, fileNames);
}

void RescaleIndexBlock(uint8_t* block, uint32_t blockBytes, uint64_t sourceClusterBytes,
                       uint64_t destinationClusterBytes, bool fileNames) {
  // The update sequence has to be undone before any field is read, because it displaces the last
  // two bytes of each stride, which may belong to an entry.
  if (blockBytes < kIndexUsaMinimum + 16 || std::memcmp(block, "INDX", 4) != 0 ||
      !UnpatchRecord(block, kIndexUsaMinimum, blockBytes))
    throw CorruptIndex(OV_PLACE("UpdateIndex"));
  const uint64_t from = IndexVcnUnit(sourceClusterBytes, blockBytes);
  const uint64_t to = IndexVcnUnit(destinationClusterBytes, blockBytes);
  // The block's own VCN changes by the same factor as the pointers to it, so the two still match.
  Common::StoreLe64(block + kBlockVcn, Convert(Common::LoadLe64(block + kBlockVcn), from, to));
  RescaleEntries(block + kIndexBufferHeader, blockBytes - kIndexBufferHeader, from, to, fileNames);
  PatchRecord(block);
}

}  // namespace resizer::ntfs
