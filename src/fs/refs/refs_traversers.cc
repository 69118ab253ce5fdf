// ReFS table walks.
#include "fs/refs/refs_traversers.h"

#include <algorithm>

#include "fs/framework/fs_errors.h"

namespace resizer {

namespace {

// Forged trees could point many entries at one page or nest without end;
// real tables are a few levels deep and no walk reads more pages than the
// volume has.
constexpr uint32_t kMaxDepth = 32;

[[noreturn]] void Corrupt(const Common::ErrorPlace& place) {
  throw CorruptNode(place);
}

}  // namespace

bool ReFSProcessor::BTreeTraverser::Traverse(const refs::PageReference& reference) {
  // Only the page budget starts afresh. State in derived classes, such as nextPage_ or `found`,
  // carries over, so each walk needs a new traverser.
  pagesRead_ = 0;
  return Walk(reference, 0);
}

bool ReFSProcessor::BTreeTraverser::Walk(const refs::PageReference& reference, uint32_t depth) {
  if (reference.page == 0 || reference.page >= processor_->PageCount() - 3 || depth > kMaxDepth ||
      ++pagesRead_ > processor_->PageCount())
    Corrupt(OV_PLACE("ReFSProcessor::BTreeTraverser::Traverse"));
  // Each level needs its own buffer, because its entries refer to the page and are still used
  // after a child's walk returns. Depths 0 to 32 are allowed, so at most 33 pages are held at
  // once.
  RawBuffer buffer;
  const Common::ByteSpan page = processor_->ReadPage(reference.page, buffer);
  // Number and checksum are compared before any other field is used. The table number then rejects
  // an intact page that belongs to a different table.
  if (!refs::PageMatches(page, reference) || Common::LoadLe64(page.data() + 16) != 0 ||
      Common::LoadLe64(page.data() + 24) != table_)
    Corrupt(OV_PLACE("ReFSProcessor::BTreeTraverser::Traverse"));
  std::vector<refs::NodeEntry> entries;
  bool inner = false;
  if (!refs::ParseNode(page.subspan(refs::kNodeOffset, refs::kNodeBytes), &entries, &inner))
    Corrupt(OV_PLACE("ReFSProcessor::BTreeTraverser::Traverse"));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (inner) {
      refs::PageReference child;
      if (!refs::DecodeReference(entries[i].value, 0, processor_->PageCount() - 3, &child))
        Corrupt(OV_PLACE("ReFSProcessor::BTreeTraverser::Traverse"));
      // True is passed up through every level and ends the whole walk; false goes on with the next
      // child.
      if (Walk(child, depth + 1)) return true;
    } else if (Process(entries[i], i)) {
      return true;
    }
  }
  return false;
}

bool ReFSProcessor::DataTreeTraverser::Process(const refs::NodeEntry& entry, size_t) {
  refs::PageReference reference;
  // Every entry visited must hold a valid reference, including those before the wanted one.
  if (entry.key.size() != 16 || entry.value.size() <= 23 ||
      !refs::DecodeReference(entry.value, 0, processor_->PageCount() - 3, &reference))
    Corrupt(OV_PLACE("ReFSProcessor::DataTreeTraverser::Process"));
  const uint64_t high = Common::LoadLe64(entry.key.data());
  const uint64_t object = Common::LoadLe64(entry.key.data() + 8);
  // Relies on ascending keys: object 0x4ff lets the walk go on, 0x500 is taken, and 0x501 ends it
  // with `found` still false.
  if (high != 0 || object >= refs::kVolumeInformation) {
    if (high == 0 && object == refs::kVolumeInformation) {
      found = true;
      volumeInformation = reference;
    }
    return true;
  }
  return false;
}

bool ReFSProcessor::VolumeInformationTraverser::Process(const refs::NodeEntry& entry, size_t) {
  if (entry.key.size() != 8)
    Corrupt(OV_PLACE("ReFSProcessor::VolumeInformationTraverser::Process"));
  const uint64_t key = Common::LoadLe64(entry.key.data());
  if (key < refs::kLabelKey) return false;
  if (key == refs::kLabelKey) {
    // One unit is kept for the terminator and an odd last byte is dropped, so 11 bytes give 5
    // units. Without a label row the label stays as it was.
    const size_t units = std::min<size_t>(entry.value.size() / 2, kLabelUnits - 1);
    for (size_t i = 0; i < units; ++i)
      processor_->label[i] = static_cast<char16_t>(Common::LoadLe16(entry.value.data() + 2 * i));
    std::fill(processor_->label + units, processor_->label + kLabelUnits, u'\0');
  }
  return true;
}

bool ReFSProcessor::ClusterAllocatorTraverser::Process(const refs::NodeEntry& entry, size_t) {
  const Common::ByteSpan v = entry.value;
  // The last fixed field ends at byte 56. Key and value must start at the same offset, so the key
  // is the first 16 bytes of the value.
  if (entry.key.size() != 16 || v.size() <= 55 || entry.keyOffset != entry.valueOffset)
    Corrupt(OV_PLACE("ReFSProcessor::ClusterAllocatorTraverser::Process"));
  const uint64_t first = Common::LoadLe64(v.data()), pages = Common::LoadLe64(v.data() + 8);
  const uint64_t bitmapOffset = Common::LoadLe32(v.data() + 48);
  const uint64_t bitmapBytes = Common::LoadLe32(v.data() + 52);
  // Gaps between ranges are allowed, overlaps are not, and first + pages cannot wrap. The bitmap
  // needs one bit per cluster, rounded up: 40 pages are 10 clusters and need 2 bytes.
  if (first < nextPage_ || pages > ~uint64_t{0} - first || first % refs::kPagesPerCluster != 0 ||
      pages % refs::kPagesPerCluster != 0 || Common::LoadLe32(v.data() + 24) != 2 ||
      bitmapOffset <= 55 || bitmapOffset > v.size() || bitmapBytes > v.size() - bitmapOffset ||
      bitmapBytes < (pages / refs::kPagesPerCluster + 7) / 8)
    Corrupt(OV_PLACE("ReFSProcessor::ClusterAllocatorTraverser::Process"));
  nextPage_ = first + pages;
  if (nextPage_ > processor_->PageCount())
    Corrupt(OV_PLACE("ReFSProcessor::ClusterAllocatorTraverser::Process"));
  ProcessRange(first / refs::kPagesPerCluster, pages / refs::kPagesPerCluster,
               v.data() + bitmapOffset);
  // Every row matters, so the walk never stops early.
  return false;
}

void ReFSProcessor::FreeSpaceCalculator::ProcessRange(uint64_t, uint64_t clusters,
                                                      const uint8_t* bitmap) {
  // The limit keeps the count from wrapping below zero: 10 used clusters with 6 left give 0.
  // Clusters that no row covers stay counted as free.
  freeClusters -= std::min(freeClusters, CountSetBits(bitmap, 0, clusters));
}

void ReFSProcessor::BitmapCollector::ProcessRange(uint64_t firstCluster, uint64_t clusters,
                                                  const uint8_t* bitmap) {
  // Comparing with the remaining count avoids an overflow in firstCluster + clusters.
  if (firstCluster > used_->Count() || clusters > used_->Count() - firstCluster)
    InvalidBitmapIndex();
  for (uint64_t i = 0; i < clusters; ++i) {
    // The lowest bit comes first, so i = 10 is bit 2 of byte 1. Clear bits change nothing in the
    // map.
    if ((bitmap[i / 8] >> (i % 8)) & 1) used_->Set(firstCluster + i, true);
  }
}

}  // namespace resizer
