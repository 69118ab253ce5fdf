// The table walks of the ReFS processor: the object-table lookup of the
// volume-information table, the label, and the cluster-allocator rows
// (counted for the free-cluster count or collected into the used-cluster
// bitmap).
#pragma once

#include <cstdint>

#include "fs/framework/bitmap.h"
#include "fs/refs/refs_processor.h"

namespace resizer {

// Finds the reference of object 0x500 (the volume-information table).
class ReFSProcessor::DataTreeTraverser : public BTreeTraverser {
 public:
  explicit DataTreeTraverser(ReFSProcessor* p) : BTreeTraverser(p, refs::kObjectTable) {}
  bool Process(const refs::NodeEntry& entry, size_t index) override;
  bool found = false;
  refs::PageReference volumeInformation;
};

// Reads the label row (key 0x510) into the processor's label.
class ReFSProcessor::VolumeInformationTraverser : public BTreeTraverser {
 public:
  explicit VolumeInformationTraverser(ReFSProcessor* p)
      : BTreeTraverser(p, refs::kVolumeInformation) {}
  bool Process(const refs::NodeEntry& entry, size_t index) override;
};

// Checks each allocator row (ranges ascending, apart, inside the volume) and
// hands its clusters and bitmap on.
class ReFSProcessor::ClusterAllocatorTraverser : public BTreeTraverser {
 public:
  explicit ClusterAllocatorTraverser(ReFSProcessor* p)
      : BTreeTraverser(p, refs::kClusterAllocator) {}
  bool Process(const refs::NodeEntry& entry, size_t index) override;
  virtual void ProcessRange(uint64_t firstCluster, uint64_t clusters, const uint8_t* bitmap) = 0;

 private:
  uint64_t nextPage_ = 0;  // the lowest page the next range may start at
};

class ReFSProcessor::FreeSpaceCalculator : public ClusterAllocatorTraverser {
 public:
  FreeSpaceCalculator(ReFSProcessor* p, uint64_t clusters)
      : ClusterAllocatorTraverser(p), freeClusters(clusters) {}
  void ProcessRange(uint64_t firstCluster, uint64_t clusters, const uint8_t* bitmap) override;
  uint64_t freeClusters;
};

class ReFSProcessor::BitmapCollector : public ClusterAllocatorTraverser {
 public:
  BitmapCollector(ReFSProcessor* p, Bitmap* used) : ClusterAllocatorTraverser(p), used_(used) {}
  void ProcessRange(uint64_t firstCluster, uint64_t clusters, const uint8_t* bitmap) override;

 private:
  Bitmap* used_;
};

}  // namespace resizer
