// JFS inodes and their trees: xtrees (file data and directory index
// tables), dtrees (directory entries) and the per-inode check that enters
// every block an inode owns into the processor's bitmaps.
#include <algorithm>
#include <bitset>
#include <cstring>

#include "fs/framework/fs_errors.h"
#include "fs/jfs/jfs_directory_walk.h"
#include "fs/jfs/jfs_layout.h"
#include "fs/jfs/jfs_processor.h"

namespace resizer {

using namespace jfs;

namespace {

constexpr uint32_t kIndexSlotsPerPage = kPageSize / kDirSlotBytes;

uint32_t EntryCount(const uint8_t* page) {
  return Common::LoadLe16(page + kXtNextIndex);
}

Extent EntryExtent(const uint8_t* page, uint32_t k) {
  return LoadExtent(page + k * kXtEntryBytes + kXadExtent);
}

bool ValidDtreePageSize(uint64_t bytes) {
  return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

// A dtree node's sorted slot table and slot count, bounded by the node.
struct DtreeNode {
  const int8_t* table = nullptr;
  uint32_t slots = 0;
  uint32_t count = 0;
  uint32_t tableSlot = 0;   // a page's first slot of the sorted table
  uint32_t tableSlots = 0;  // and the slots it fills (0 in a root)
};

DtreeNode DtreeRootNode(const uint8_t* root) {
  DtreeNode n{reinterpret_cast<const int8_t*>(root + kDtRootTable), kDtRootSlots, root[kDtCount]};
  if (n.count > kDtRootSlots - 1) throw CorruptDirectory(OV_PLACE("DtreeRootNode"));
  return n;
}

DtreeNode DtreePageNode(const uint8_t* page, uint32_t blockSize) {
  const uint64_t bytes = uint64_t{LoadExtent(page + kDtSelf).length} * blockSize;
  if (!ValidDtreePageSize(bytes)) throw CorruptDirectory(OV_PLACE("DtreePageNode"));
  DtreeNode n;
  n.slots = static_cast<uint32_t>(bytes / kDtSlotBytes);
  n.count = page[kDtCount];
  const uint32_t tableSlot = page[kDtTableSlot];
  // The sorted table, a byte per slot of the page, fills whole slots
  // inside the page; the header's slot count is the page's.
  n.tableSlot = tableSlot;
  n.tableSlots = (n.slots + kDtSlotBytes - 1) / kDtSlotBytes;
  if (tableSlot == 0 || tableSlot + n.tableSlots > n.slots || n.count > n.slots ||
      page[kDtMaxSlot] != n.slots)
    throw CorruptDirectory(OV_PLACE("DtreePageNode"));
  n.table = reinterpret_cast<const int8_t*>(page + tableSlot * kDtSlotBytes);
  return n;
}

// Slot k of a node, checked against its slot count.
uint32_t SortedSlot(const DtreeNode& n, uint32_t i) {
  const int32_t k = n.table[i];
  if (k < 0 || static_cast<uint32_t>(k) >= n.slots) throw CorruptDirectory(OV_PLACE("SortedSlot"));
  return static_cast<uint32_t>(k);
}

// The slots of one dtree node an entry or its free list takes, each once.
class NodeSlots {
 public:
  explicit NodeSlots(uint32_t slots) : slots_(slots) {}
  // Takes slot k; false when it lies outside the node or is taken already.
  bool Take(int32_t k) {
    if (k < 0 || static_cast<uint32_t>(k) >= slots_ || taken_.test(static_cast<size_t>(k)))
      return false;
    taken_.set(static_cast<size_t>(k));
    return true;
  }
  bool All() const { return taken_.count() == slots_; }

 private:
  uint32_t slots_;
  std::bitset<kPageSize / kDtSlotBytes> taken_;
};

// Takes the slots of the entry in slot k: its own and its name's
// continuation chain, which holds exactly the slots the name's length
// needs past the units of the entry's own slot (jfs_fsck refuses a chain
// longer or shorter than the name). A chain that meets a taken slot, or
// cycles, fails as well.
void TakeEntrySlots(const uint8_t* node, uint32_t k, bool leaf, bool indexed, NodeSlots* taken) {
  const uint8_t* head = node + k * kDtSlotBytes;
  const uint32_t length = head[leaf ? 5 : 9];
  const uint32_t headUnits = leaf && !indexed ? kLegacyLeafUnits : kHeadUnits;
  const uint32_t needed =
      length > headUnits ? (length - headUnits + kContinuationUnits - 1) / kContinuationUnits : 0;
  if (!taken->Take(static_cast<int32_t>(k))) throw CorruptDirectory(OV_PLACE("ScanDtree"));
  int8_t next = static_cast<int8_t>(head[leaf ? 4 : 8]);
  for (uint32_t i = 0; i < needed; ++i) {
    if (!taken->Take(next)) throw CorruptDirectory(OV_PLACE("ScanDtree"));
    next = static_cast<int8_t>(node[next * kDtSlotBytes]);
  }
  if (next != -1) throw CorruptDirectory(OV_PLACE("ScanDtree"));
}

// The node's free list names every slot no entry takes, each once, as
// many as its free count says; with the header (and a page's sorted table)
// and the entries, the node's slots are all accounted for.
void CheckFreeList(const uint8_t* node, NodeSlots* taken) {
  const int32_t count = static_cast<int8_t>(node[kDtFreeCount]);
  int32_t found = 0;
  for (int8_t f = static_cast<int8_t>(node[kDtFreeList]); f != -1;
       f = static_cast<int8_t>(node[f * kDtSlotBytes]), ++found)
    if (!taken->Take(f)) throw CorruptDirectory(OV_PLACE("ScanDtree"));
  if (found != count || !taken->All()) throw CorruptDirectory(OV_PLACE("ScanDtree"));
}

}  // namespace

uint32_t JFSProcessor::GetXtreeLevel(const uint8_t* root, uint8_t* buffer) {
  if (root[kXtFlag] & kBtLeaf) return 0;
  const uint32_t perPage = BlocksPerPage();
  uint64_t current = ~uint64_t{0};
  const uint8_t* page = root;
  for (uint32_t levels = 1; levels <= kMaxTreeLevels; ++levels) {
    const uint64_t child = EntryExtent(page, kXtFirstEntry).address;
    if (child == current || !PageInVolume(child)) throw CorruptInode(OV_PLACE("GetXtreeLevel"));
    ReadBlocks(child, perPage, buffer);
    if (buffer[kXtFlag] & kBtLeaf) return levels;
    current = child;
    page = buffer;
  }
  throw CorruptInode(OV_PLACE("GetXtreeLevel"));
}

void JFSProcessor::ScanLeafEntries(const uint8_t* page, uint64_t* total, uint8_t* const* buffers,
                                   uint32_t indexMode) {
  const uint32_t blockSize = BlockSize();
  for (uint32_t k = kXtFirstEntry; k < EntryCount(page); ++k) {
    const Extent e = EntryExtent(page, k);
    // Every entry maps blocks, each after the last one mapped: an entry of
    // no blocks, or one at or before the end of the one before it (in this
    // leaf or the leaf before), is one the tree does not hold.
    const uint64_t offset = LoadXadOffset(page + k * kXtEntryBytes);
    if (e.length == 0 || offset < xtreeEnd_) {
      if (indexMode != 0) throw CorruptDirectory(OV_PLACE("ScanXtree"));
      throw CorruptInode(OV_PLACE("ScanXtree"));
    }
    // A file's entry flag holds only the entry kinds (jfs_fsck refuses the
    // file over any other bit).
    if (indexMode == 0 && (page[k * kXtEntryBytes] & ~kXadFlags) != 0)
      throw CorruptInode(OV_PLACE("ScanXtree"));
    // Nor does one begin before the key of an entry above it.
    if (indexMode == 0 && offset < xtreeFloor_) throw CorruptInode(OV_PLACE("ScanXtree"));
    if (offset > xtreeEnd_) xtreeHoles_ = true;
    xtreeEnd_ = offset + e.length;
    if (indexMode != 0 && !PageInVolume(e.address)) throw CorruptDirectory(OV_PLACE("ScanXtree"));
    CheckUnused(e.address, e.length, "ScanXtree");
    if (indexMode != 0) {
      if (uint64_t{e.length} * sectorsPerBlock > pageSectors)
        throw CorruptDirectory(OV_PLACE("ScanXtree"));
      treeBlocks.SetRange(e.address, e.address + e.length, true);
      ReadBlocks(e.address, BlocksPerPage(), buffers[kMaxTreeLevels]);
      ++directoryPages;
      // Page p of the table holds the indexes from 512p + 2.
      const uint64_t p = offset * blockSize / kPageSize;
      if (p < (uint64_t{1} << 32) / kIndexSlotsPerPage)
        ScanDirTable(buffers[kMaxTreeLevels], static_cast<uint32_t>(p * kIndexSlotsPerPage + 2),
                     kIndexSlotsPerPage, indexMode);
    } else {
      usedBlocks.SetRange(e.address, e.address + e.length, true);
      dataBlocks += e.length;
    }
    *total += e.length;
  }
}

void JFSProcessor::ScanXtree(const uint8_t* page, uint64_t* total, uint32_t level,
                             uint8_t* const* buffers, uint32_t indexMode, uint32_t rootSlots) {
  // A root holds what its header allows (a copy that filled a kernel-made
  // root past it lost the file for jfs_fsck).
  const uint32_t limit = (page[kXtFlag] & kBtRoot) ? rootSlots : kXtPageEntries;
  if (EntryCount(page) > limit || level > kMaxTreeLevels) throw CorruptInode(OV_PLACE("ScanXtree"));
  if (page[kXtFlag] & kBtLeaf) {
    if (level != 0) throw CorruptInode(OV_PLACE("ScanXtree"));
    ScanLeafEntries(page, total, buffers, indexMode);
    return;
  }
  if ((page[kXtFlag] & kBtInternal) == 0 || level == 0) throw CorruptInode(OV_PLACE("ScanXtree"));
  const uint32_t perPage = BlocksPerPage();
  for (uint32_t k = kXtFirstEntry; k < EntryCount(page); ++k) {
    const Extent e = EntryExtent(page, k);
    if (e.length != perPage || !PageInVolume(e.address) ||
        (indexMode == 0 && (page[k * kXtEntryBytes] & ~kXadFlags) != 0))
      throw CorruptInode(OV_PLACE("ScanXtree"));
    // Each child's first offset rises over the one before it.
    if (k > kXtFirstEntry &&
        LoadXadOffset(page + k * kXtEntryBytes) <= LoadXadOffset(page + (k - 1) * kXtEntryBytes))
      throw CorruptInode(OV_PLACE("ScanXtree"));
    CheckUnused(e.address, e.length, "ScanXtree");
    xtreeFloor_ = std::max(xtreeFloor_, LoadXadOffset(page + k * kXtEntryBytes));
    treeBlocks.SetRange(e.address, e.address + e.length, true);
    nodeBlocks_ += perPage;
    uint8_t* child = buffers[level - 1];
    ReadBlocks(e.address, perPage, child);
    if (indexMode != 0)
      ++directoryPages;
    else
      ++xtreePages;
    *total += perPage;
    ScanXtree(child, total, level - 1, buffers, indexMode, rootSlots);
  }
}

void JFSProcessor::ScanDirTable(const uint8_t* slots, uint32_t firstIndex, uint32_t slotCount,
                                uint32_t nextIndex) {
  uint64_t last = ~uint64_t{0};
  for (uint32_t j = 0; j < slotCount && uint64_t{firstIndex} + j < nextIndex; ++j) {
    const uint8_t* slot = slots + j * kDirSlotBytes;
    directory_.AddTableSlot(firstIndex + j, slot);
    if (slot[1] != 1) continue;
    const uint64_t b = (uint64_t{slot[3]} << 32) | Common::LoadLe32(slot + 4);
    if (b == last) continue;
    last = b;
    if (b == 0) continue;
    if (b < firstDataBlock || b >= blockCount) throw CorruptDirectory(OV_PLACE("ScanDirTable"));
    CheckUnused(b, BlocksPerPage(), "ScanDirTable");
  }
}

uint32_t JFSProcessor::GetDtreeLevel(const uint8_t* root, uint8_t* buffer) {
  if ((root[kDtFlag] & kBtRoot) == 0) throw CorruptDirectory(OV_PLACE("GetDtreeLevel"));
  if (root[kDtFlag] & kBtLeaf) return 0;
  const uint32_t perPage = BlocksPerPage();
  DtreeNode node = DtreeRootNode(root);
  const uint8_t* page = root;
  uint64_t current = 0;
  for (uint32_t levels = 1; levels <= kMaxTreeLevels; ++levels) {
    if (node.count == 0) throw CorruptDirectory(OV_PLACE("GetDtreeLevel"));
    const Extent child = LoadExtent(page + SortedSlot(node, 0) * kDtSlotBytes);
    if (child.length != perPage || !PageInVolume(child.address) || child.address == current)
      throw CorruptDirectory(OV_PLACE("GetDtreeLevel"));
    ReadBlocks(child.address, perPage, buffer);
    node = DtreePageNode(buffer, BlockSize());
    if (buffer[kDtFlag] & kBtLeaf) return levels;
    current = child.address;
    page = buffer;
  }
  throw CorruptDirectory(OV_PLACE("GetDtreeLevel"));
}

void JFSProcessor::ScanDtree(const uint8_t* page, uint64_t address, uint32_t level,
                             uint8_t* const* buffers) {
  const bool root = address == 0;
  // A root's flag holds no bits beyond root, leaf, internal and index
  // (jfs_fsck refuses the directory).
  if (root && (page[kDtFlag] & ~(kBtRoot | kBtLeaf | kBtInternal | kBtIndex)) != 0)
    throw CorruptDirectory(OV_PLACE("ScanDtree"));
  const DtreeNode node = root ? DtreeRootNode(page) : DtreePageNode(page, BlockSize());
  const bool leaf = (page[kDtFlag] & kBtLeaf) != 0;
  const uint32_t perPage = BlocksPerPage();
  // A page names itself, and lies in its level's sibling chain in key order.
  if (!root &&
      (LoadExtent(page + kDtSelf).address != address ||
       !directory_.EnterPage(level, address, Common::LoadLe64(page), Common::LoadLe64(page + 8))))
    throw CorruptDirectory(OV_PLACE("ScanDtree"));
  NodeSlots taken(node.slots);
  taken.Take(0);
  for (uint32_t t = 0; t < node.tableSlots; ++t)
    taken.Take(static_cast<int32_t>(node.tableSlot + t));
  jfs::DtreeName name, previous;
  for (uint32_t i = 0; i < node.count; ++i) {
    const uint32_t k = SortedSlot(node, i);
    const uint8_t* slot = page + k * kDtSlotBytes;
    TakeEntrySlots(page, k, leaf, directory_.Indexed(), &taken);
    // Names rise in sorted order: a node's keys among themselves, and the
    // leaf entries within their leaf and across the leaves.
    // A file's name, and a key (a prefix of one), holds no NUL unit.
    if (!jfs::ReadDtreeName(page, node.slots, k, leaf, directory_.Indexed(), &name) ||
        std::find(name.begin(), name.end(), uint16_t{0}) != name.end() ||
        (leaf ? !directory_.NextLeafName(name) : i > 0 && !directory_.Rises(previous, name)))
      throw CorruptDirectory(OV_PLACE("ScanDtree"));
    std::swap(previous, name);
    if (leaf) {
      const uint64_t g = Common::LoadLe32(slot);
      if (!CountLink(g)) throw CorruptInodeBitmap(OV_PLACE("ScanDtree"));
      const uint64_t r = InoSrc2Used(g);
      if (!allocatedInodes.Get(r)) {
        if (!freeOnDiskInodes.Get(r)) throw CorruptInodeBitmap(OV_PLACE("ScanDtree"));
        allocatedInodes.Set(r, true);
        --freeInodeCount;
      }
      // The index slot the entry names names this page and position back.
      if (!directory_.LeafIndex(Common::LoadLe32(slot + 28), address, i))
        throw CorruptDirectory(OV_PLACE("ScanDtree"));
      continue;
    }
    const Extent child = LoadExtent(slot);
    if (child.length != perPage || level == 0 || !PageInVolume(child.address))
      throw CorruptDirectory(OV_PLACE("ScanDtree"));
    CheckUnused(child.address, child.length, "ScanDtree");
    // Every name under the entry sorts at or after its key.
    directory_.EnterSubtree(previous);
    uint8_t* buffer = buffers[level - 1];
    ReadBlocks(child.address, perPage, buffer);
    usedBlocks.SetRange(child.address, child.address + perPage, true);
    treeBlocks.SetRange(child.address, child.address + perPage, true);
    ++directoryPages;
    ScanDtree(buffer, child.address, level - 1, buffers);
  }
  CheckFreeList(page, &taken);
}

void JFSProcessor::ProcessDirectory(const uint8_t* inode, uint64_t number, uint8_t* const* buffers,
                                    uint64_t eaBlocks) {
  const uint64_t bytes = Common::LoadLe64(inode + kInoSize);
  const uint32_t next = Common::LoadLe32(inode + kInoNextIndex);
  if (bytes == 0 || next < 2) throw CorruptDirectory(OV_PLACE("ProcessInode"));
  ++statistics.directories;
  directory_.Begin((flags & kFlagDirIndex) != 0, (flags & kFlagCaseInsensitive) != 0, next);
  uint64_t tableBlocks = 0;
  if (next == 2) {
    if (bytes != 256 && bytes != 1) throw CorruptDirectory(OV_PLACE("ProcessInode"));
  } else if (next <= kInlineIndexLimit) {
    if (bytes != uint64_t{next - 2} * kDirSlotBytes)
      throw CorruptDirectory(OV_PLACE("ProcessInode"));
    ScanDirTable(inode + kInoIndexTable, 2, kInoIndexTableBytes / kDirSlotBytes, next);
  } else {
    const uint8_t* root = inode + kInoIndexTable;
    // The table's root fills the 96 bytes before the directory's own root:
    // its header must say so, as jfs_fsck requires.
    if (Common::LoadLe16(root + kXtMaxEntry) != kXtIndexRootEntries)
      throw CorruptDirectory(OV_PLACE("ProcessInode"));
    uint64_t total = 0;
    nodeBlocks_ = 0;
    xtreeEnd_ = 0;
    xtreeFloor_ = 0;
    ScanXtree(root, &total, GetXtreeLevel(root, buffers[0]), buffers, next, kXtIndexRootEntries);
    // The kernel's size counts the table's own pages, not the tree pages
    // above them once its root has split; a size that counts both is taken
    // as well.
    if (total * BlockSize() != bytes && (total - nodeBlocks_) * BlockSize() != bytes)
      throw CorruptDirectory(OV_PLACE("ProcessInode"));
    tableBlocks = total;
  }
  directory_.EndTable();
  const uint8_t* dtree = inode + kInoRoot;
  // The directory's "." links it, and its ".." the parent its root names.
  if (!CountLink(number) || !CountLink(Common::LoadLe32(dtree + kDtParent)))
    throw CorruptDirectory(OV_PLACE("ProcessInode"));
  const uint64_t pagesBefore = directoryPages;
  ScanDtree(dtree, 0, GetDtreeLevel(dtree, buffers[0]), buffers);
  // Each level's last page ends its sibling chain.
  if (!directory_.Finish()) throw CorruptDirectory(OV_PLACE("ProcessInode"));
  // The inode's block count is what its trees and attributes own: the
  // tree's pages, the index table's blocks and the attribute extent
  // (jfs_fsck calls the directory's data format wrong otherwise).
  if ((directoryPages - pagesBefore) * BlocksPerPage() + tableBlocks + eaBlocks !=
      Common::LoadLe64(inode + kInoBlocks))
    throw CorruptDirectory(OV_PLACE("ProcessInode"));
}

void JFSProcessor::ProcessFileData(const uint8_t* inode, uint8_t* const* buffers, bool symlink,
                                   uint64_t eaBlocks) {
  const uint8_t* root = inode + kInoRoot;
  const uint32_t rootSlots = FileRootSlots(inode);
  // A file's root is an index root, a leaf or an internal node and nothing
  // else, as jfs_fsck requires.
  const uint8_t flag = root[kXtFlag];
  if (flag != (kBtIndex | kBtRoot | kBtLeaf) && flag != (kBtIndex | kBtRoot | kBtInternal))
    throw CorruptInode(OV_PLACE("ProcessInode"));
  if (rootSlots == 0) throw CorruptInode(OV_PLACE("ProcessInode"));
  uint64_t total = 0;
  xtreeEnd_ = 0;
  xtreeHoles_ = false;
  xtreeFloor_ = 0;
  ScanXtree(root, &total, GetXtreeLevel(root, buffers[0]), buffers, 0, rootSlots);
  // The inode's count holds its attribute extent as well as its tree.
  if (total + eaBlocks != Common::LoadLe64(inode + kInoBlocks)) {
    throw CorruptInode(OV_PLACE("ProcessInode"));
  }
  // No block is mapped past the last one the size reaches; a file not
  // marked sparse maps every block up to it, from its first, with no hole
  // (jfs_fsck refuses the file otherwise).
  const uint64_t size = Common::LoadLe64(inode + kInoSize);
  const uint64_t reached = size / BlockSize() + (size % BlockSize() != 0 ? 1 : 0);
  const bool sparse = (Common::LoadLe32(inode + kInoMode) & kModeSparse) != 0;
  if (xtreeEnd_ > reached || (!sparse && (xtreeHoles_ || xtreeEnd_ != reached)))
    throw CorruptInode(OV_PLACE("ProcessInode"));
}

uint64_t JFSProcessor::ProcessExtendedAttributes(const uint8_t* inode) {
  // No access control list lies in a descriptor of its own on these
  // volumes, and an attribute list lies in an extent or in the inode;
  // jfs_fsck reports any other descriptor flag, and an in-line list of no
  // bytes.
  const uint8_t flag = inode[kInoEa];
  if (inode[kInoAcl] != 0 || (flag != 0 && flag != kEaInExtent && flag != kEaInline) ||
      (flag == kEaInline && Common::LoadLe32(inode + kInoEa + 4) == 0))
    throw CorruptAttributeList(OV_PLACE("ProcessInode"));
  // The descriptor alone says where the list lies: the kernel leaves the
  // inline flag of the mode set when it moves a list into an extent.
  if ((inode[kInoEa] & kEaInExtent) == 0) return 0;
  const Extent e = LoadExtent(inode + kInoEa + 8);
  const uint64_t bytes = Common::LoadLe32(inode + kInoEa + 4);
  // As many blocks as the list needs, inside the data area.
  if (e.address < firstDataBlock || e.address >= blockCount || e.length == 0 ||
      e.length > blockCount - e.address || bytes == 0 ||
      (bytes + BlockSize() - 1) / BlockSize() != e.length)
    throw CorruptAttributeList(OV_PLACE("ProcessInode"));
  CheckUnused(e.address, e.length, "ProcessInode");
  usedBlocks.SetRange(e.address, e.address + e.length, true);
  dataBlocks += e.length;
  if (e.length > 1) eaExtents.emplace_back(e.address, e.length);
  return e.length;
}

bool JFSProcessor::ProcessInode(const uint8_t* inode, uint64_t n, uint8_t* const* buffers) {
  if (Common::LoadLe32(inode + kInoFileset) != kFilesetFiles)
    throw CorruptInode(OV_PLACE("ProcessInode"));
  const uint32_t number = Common::LoadLe32(inode + kInoNumber);
  const uint32_t mode = Common::LoadLe32(inode + kInoMode);
  const uint32_t links = Common::LoadLe32(inode + kInoLinks);
  const uint64_t bytes = Common::LoadLe64(inode + kInoSize);
  const Extent own = LoadExtent(inode + kInoExtent);
  if (number != 0 && Common::LoadLe32(inode + kInoStamp) != 0 && own.address != 0 &&
      own.length != 0 && mode == 0 && links == 0 && bytes == 0)
    return false;
  if (number >= (inodeMapPages.size() - 1) * kInodesPerIag || number != n)
    throw CorruptInode(OV_PLACE("ProcessInode"));
  if (n == 0 || n == 1 || n == 3) return true;
  // An inode in use carries the inode map's stamp: jfs_fsck takes one with
  // another for a free inode, which a directory entry then names.
  if (Common::LoadLe32(inode + kInoStamp) != inodeStamp_)
    throw CorruptInode(OV_PLACE("ProcessInode"));
  // A size is a signed 64-bit count: none is negative.
  if (links > 65535 || static_cast<int64_t>(bytes) < 0)
    throw CorruptInode(OV_PLACE("ProcessInode"));
  if (n == 2 && ((mode & kModeType) != kModeDir || links == 0))
    throw CorruptInode(OV_PLACE("ProcessInode"));
  const auto found = extentOfInode.find(n - n % kInodesPerExtent);
  // The inode names the whole extent that holds it.
  if (found == extentOfInode.end() || found->second != own.address ||
      own.length != kInodeExtentBytes / BlockSize())
    throw CorruptInode(OV_PLACE("ProcessInode"));
  if (const uint64_t r = InoSrc2Used(n); r < unmatchedLinks_.size()) unmatchedLinks_[r] += links;
  const uint64_t eaBlocks = ProcessExtendedAttributes(inode);
  switch (mode & kModeType) {
    case kModeFifo:
      ++statistics.fifos;
      break;
    case kModeChar:
      ++statistics.charDevices;
      break;
    case kModeBlock:
      ++statistics.blockDevices;
      break;
    case kModeSocket:
      ++statistics.sockets;
      break;
    case kModeDir:
      ProcessDirectory(inode, n, buffers, eaBlocks);
      break;
    case kModeRegular:
      ++statistics.regularFiles;
      statistics.linkSum += links;
      ProcessFileData(inode, buffers, false, eaBlocks);
      break;
    case kModeSymlink:
      ++statistics.symlinks;
      if (!SymlinkInInode(bytes)) {
        ProcessFileData(inode, buffers, true, eaBlocks);
      } else if (Common::LoadLe64(inode + kInoBlocks) != eaBlocks) {
        // A link held in the inode owns no blocks but its attributes'.
        throw CorruptInode(OV_PLACE("ProcessInode"));
      }
      break;
    default:
      throw CorruptInode(OV_PLACE("ProcessInode"));
  }
  if ((mode & kModeType) == kModeRegular) totalFileBytes += bytes;
  return true;
}

}  // namespace resizer
