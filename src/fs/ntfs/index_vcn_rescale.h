// Index VCNs across a change of cluster size.
//
// Sub-node pointers and the index blocks' own VCN count in clusters when an
// index block is at least one cluster, else in 512-byte units; the
// $INDEX_ROOT's blocks-per-record byte uses the same unit. When the cluster
// size changes, the unit may change with it and every such VCN is
// rewritten. In a directory index ($I30) the entries' copies of the file
// attributes also follow files that were compressed and are now stored
// plain (FileAttributesStoredPlain). Decoding is bounded by the buffers given; a structure that
// does not hold together raises CorruptIndex.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

// The bytes one index VCN stands for.
inline uint64_t IndexVcnUnit(uint64_t clusterBytes, uint32_t blockBytes) {
  return blockBytes >= clusterBytes ? clusterBytes : 512;
}

// The file attributes of a file whose compressed data is now stored plain:
// no longer compressed, and sparse unless it is a directory (units that were
// wholly sparse stay holes).
inline uint32_t FileAttributesStoredPlain(uint32_t attributes, bool directory) {
  constexpr uint32_t kSparse = 0x200, kCompressed = 0x800;
  if ((attributes & kCompressed) == 0) return attributes;
  return (attributes & ~kCompressed) | (directory ? 0 : kSparse);
}

// Rewrites an $INDEX_ROOT value of `length` bytes for the destination's
// cluster size: its blocks-per-record byte and its entries' sub-node VCNs,
// and with `fileNames` (a directory index) their file attributes.
void RescaleIndexRoot(uint8_t* value, uint32_t length, uint64_t sourceClusterBytes,
                      uint64_t destinationClusterBytes, bool fileNames);

// Rewrites one index block as it lies on disk (update sequence applied):
// its own VCN and its entries' sub-node VCNs (and file attributes), with a
// fresh update sequence.
void RescaleIndexBlock(uint8_t* block, uint32_t blockBytes, uint64_t sourceClusterBytes,
                       uint64_t destinationClusterBytes, bool fileNames);

}  // namespace resizer::ntfs
