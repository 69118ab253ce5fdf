// Index VCNs across a change of cluster size.
//
// Sub-node pointers and the index blocks' own VCN count in clusters when an
// index block is at least one cluster, else in 512-byte units; the
// $INDEX_ROOT's blocks-per-record byte uses the same unit. When the cluster
// size changes, the unit may change with it and every such VCN is
// rewritten. Decoding is bounded by the buffers given; a structure that
// does not hold together raises CorruptIndex.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

// The bytes one index VCN stands for.
inline uint64_t IndexVcnUnit(uint64_t clusterBytes, uint32_t blockBytes) {
  return blockBytes >= clusterBytes ? clusterBytes : 512;
}

// Rewrites an $INDEX_ROOT value of `length` bytes for the destination's
// cluster size: its blocks-per-record byte and its entries' sub-node VCNs.
void RescaleIndexRoot(uint8_t* value, uint32_t length, uint64_t sourceClusterBytes,
                      uint64_t destinationClusterBytes);

// Rewrites one index block as it lies on disk (update sequence applied):
// its own VCN and its entries' sub-node VCNs, with a fresh update sequence.
void RescaleIndexBlock(uint8_t* block, uint32_t blockBytes, uint64_t sourceClusterBytes,
                       uint64_t destinationClusterBytes);

}  // namespace resizer::ntfs
