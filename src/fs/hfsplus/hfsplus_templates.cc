// Builders of the first nodes and records of a new volume.
#include "fs/hfsplus/hfsplus_templates.h"

#include <cstring>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"
#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {

namespace {

// Writes a node's offset table: `offsets` from the node's end backwards.
void PutOffsets(uint8_t* node, uint32_t nodeSize, const std::vector<uint32_t>& offsets) {
  // Entry i sits 2 * (i + 1) bytes before the node's end, so in a 4096-byte node the first offset
  // is at 4094 and the second at 4092. The last entry passed in is the start of the free space,
  // which makes the list one longer than the record count.
  for (size_t i = 0; i < offsets.size(); ++i)
    Common::StoreBe16(node + nodeSize - 2 * (i + 1), static_cast<uint16_t>(offsets[i]));
}

// Sets just these fields and relies on the caller having zeroed the node for the rest of the
// descriptor.
void PutDescriptor(uint8_t* node, uint32_t forward, int8_t kind, uint8_t height, uint16_t records) {
  Common::StoreBe32(node + kNodeForward, forward);
  Common::StoreBe32(node + kNodeBackward, 0);
  node[kNodeKind] = static_cast<uint8_t>(kind);
  node[kNodeHeight] = height;
  Common::StoreBe16(node + kNodeRecords, records);
}

// Appends a catalog key and its record data at `at`; returns the next offset.
class LeafWriter {
 public:
  LeafWriter(uint8_t* node, uint32_t nodeSize) : node_(node), size_(nodeSize) {}

  // Starts a new record, so its offset is noted before anything is written. The stored key length
  // leaves out its own two bytes: for the 8 units of ".journal" it is 6 + 16 = 22, while the key
  // takes 24 bytes in the node.
  void Key(uint32_t parent, const std::u16string& name) {
    offsets_.push_back(at_);
    Common::StoreBe16(node_ + at_, static_cast<uint16_t>(6 + 2 * name.size()));
    Common::StoreBe32(node_ + at_ + 2, parent);
    at_ += 6;
    Name(name);
  }
  // The record data: `bytes` zeroed bytes to fill in, returned.
  uint8_t* Data(uint32_t bytes) {
    uint8_t* p = node_ + at_;
    std::memset(p, 0, bytes);
    at_ += bytes;
    return p;
  }
  void Name(const std::u16string& name) {
    Common::StoreBe16(node_ + at_, static_cast<uint16_t>(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
      Common::StoreBe16(node_ + at_ + 2 + 2 * i, static_cast<uint16_t>(name[i]));
    at_ += 2 + 2 * static_cast<uint32_t>(name.size());
  }
  // The fixed part is 8 bytes, of which bytes 2 and 3 stay zero; the name follows directly, so a
  // thread record's size depends on its name.
  void Thread(uint16_t type, uint32_t parent, const std::u16string& name) {
    uint8_t* p = Data(8);
    Common::StoreBe16(p, type);
    Common::StoreBe32(p + 4, parent);
    Name(name);
  }
  // Call once, after the last record: it adds the free space offset and only then writes the
  // table. That extra entry is not a record, hence the - 1; six keys give seven offsets and a
  // return of 6.
  uint32_t Finish() {
    offsets_.push_back(at_);
    PutOffsets(node_, size_, offsets_);
    return static_cast<uint32_t>(offsets_.size() - 1);
  }

 private:
  uint8_t* node_;
  uint32_t size_;
  uint32_t at_ = kNodeDescriptorBytes;
  std::vector<uint32_t> offsets_;
};

// Expects `p` zeroed, as LeafWriter::Data returns it, since only the fields with a value are
// stored. The file is described by one extent that holds all of its blocks, so it needs no record
// in the extents overflow file.
void PutJournalFile(uint8_t* p, uint32_t fileId, uint32_t time, uint64_t bytes, uint32_t start,
                    uint32_t blocks) {
  Common::StoreBe16(p, kFileRecord);
  Common::StoreBe16(p + 2, 0x0002);  // thread record exists
  Common::StoreBe32(p + 8, fileId);
  Common::StoreBe32(p + 12, time);
  Common::StoreBe32(p + 16, time);
  p[41] = 1;                          // owner flags
  Common::StoreBe16(p + 42, 0x8000);  // regular file
  std::memcpy(p + 48, "jrnl", 4);
  std::memcpy(p + 52, "hfs+", 4);
  Common::StoreBe16(p + 56, 0x5000);  // invisible, name locked
  uint8_t* fork = p + kFileRecordDataFork;
  Common::StoreBe64(fork + kForkLogicalSize, bytes);
  Common::StoreBe32(fork + kForkTotalBlocks, blocks);
  Common::StoreBe32(fork + kForkExtents, start);
  Common::StoreBe32(fork + kForkExtents + 4, blocks);
}

// The length comes from the count returned, not from a terminator. The conversion stops at 2 *
// kMaxNameUnits units, which the buffer exceeds by two.
std::u16string Utf16(const char* utf8) {
  char16_t units[kMaxNameUnits * 2 + 2] = {};
  const uint32_t n = UTF8ToUnicode(utf8, units, 2 * kMaxNameUnits);
  return std::u16string(units, n);
}

}  // namespace

uint32_t MapNodesFor(uint32_t nodeSize, uint32_t totalNodes) {
  // The header node's map record has nodeSize - 256 bytes, one bit per node: 30720 nodes for
  // 4096-byte nodes. The 64-bit arithmetic keeps the product from wrapping.
  if (uint64_t{totalNodes} <= uint64_t{nodeSize} * 8 - 2048) return 0;
  // Rounds up the nodes left over after the header's map. A map node loses 20 bytes (160 bits) to
  // its descriptor and end, so 2048 - 160 - 1 = 1887 is added before dividing. With 4096-byte
  // nodes, 30721 nodes give 32608 / 4076 / 8 = 1.
  return static_cast<uint32_t>((uint64_t{totalNodes} + 1887) / (nodeSize - kMapNodeOverhead) / 8);
}

void BuildHeaderNode(const TreeTemplate& t, uint8_t* node) {
  std::memset(node, 0, t.nodeSize);
  // Node 0 is the header and, in the catalog, node 1 the root leaf; the map nodes follow without a
  // gap. A catalog with 3 map nodes therefore uses nodes 0 to 4, and `used` is 5.
  const uint32_t firstMap = t.catalog ? 2 : 1;
  PutDescriptor(node, t.mapNodes != 0 ? firstMap : 0, kHeaderNode, 0, 3);
  uint8_t* r = node + kHeaderRecordOffset;
  const uint32_t used = firstMap + t.mapNodes;
  // The new catalog is a single leaf, so node 1 is at once the root, the first leaf and the last
  // leaf at depth 1. Any other tree starts empty, with zeros in these fields.
  Common::StoreBe16(r + kBtDepth, t.catalog ? 1 : 0);
  Common::StoreBe32(r + kBtRoot, t.catalog ? 1 : 0);
  Common::StoreBe32(r + kBtLeafRecords, t.catalog ? t.leafRecords : 0);
  Common::StoreBe32(r + kBtFirstLeaf, t.catalog ? 1 : 0);
  Common::StoreBe32(r + kBtLastLeaf, t.catalog ? 1 : 0);
  Common::StoreBe16(r + kBtNodeSize, static_cast<uint16_t>(t.nodeSize));
  // 516 is the length LeafWriter::Key stores for a name of 255 units: 6 + 2 * 255.
  Common::StoreBe16(r + kBtMaxKeyLength, t.catalog ? 516 : kExtentKeyLength);
  Common::StoreBe32(r + kBtTotalNodes, t.totalNodes);
  // `totalNodes` must be at least `used`, or the unsigned difference wraps.
  Common::StoreBe32(r + kBtFreeNodes, t.totalNodes - used);
  Common::StoreBe32(r + kBtClumpSize, t.clumpBytes);
  r[kBtTreeType] = 0;
  r[kBtKeyCompareType] = t.keyCompareType;
  Common::StoreBe32(r + kBtAttributes, t.catalog ? kBtBigKeys | kBtVariableIndexKeys : kBtBigKeys);
  // Three records need four offsets, the fourth being the free space. These take the node's last 8
  // bytes, which is where the map record ends.
  PutOffsets(node, t.nodeSize,
             {kHeaderRecordOffset, kUserDataOffset, kHeaderMapOffset, t.nodeSize - 8});
  // The used nodes, most significant bit first, as far as the record holds them.
  const uint32_t mapBits = t.nodeSize * 8 - 2048;
  // The bound on `mapBits` keeps the bits from running into the offset table when there are very
  // many map nodes. Node 9, for example, sets 0x40 in the map's second byte.
  for (uint32_t n = 0; n < used && n < mapBits; ++n)
    node[kHeaderMapOffset + n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
}

// The map bits stay zero, so the nodes covered here count as free. The two offsets fill the last 4
// bytes, and the record stops 2 bytes before them.
void BuildMapNode(uint32_t nodeSize, uint32_t forward, uint8_t* node) {
  std::memset(node, 0, nodeSize);
  PutDescriptor(node, forward, kMapNode, 0, 1);
  PutOffsets(node, nodeSize, {kNodeDescriptorBytes, nodeSize - 6});
}

// Records must go in by ascending key, parent ID first and then name, because B-tree searches
// depend on that order. So the root folder's record comes first, then its thread under an empty
// name, then the two files in the root folder, then their threads under the files' own IDs.
uint32_t BuildCatalogLeaf(const CatalogTemplate& t, uint32_t nodeSize, uint8_t* node) {
  std::memset(node, 0, nodeSize);
  // The record count is written ahead of the records, so it must match the number of Key calls
  // below: two, and four more with a journal.
  PutDescriptor(node, 0, kLeafNode, 1, t.journaled ? 6 : 2);
  LeafWriter w(node, nodeSize);
  w.Key(kRootParentId, t.volumeName);
  uint8_t* folder = w.Data(kFolderRecordBytes);
  Common::StoreBe16(folder, kFolderRecord);
  Common::StoreBe16(folder + 2, t.rootFolderFlags);
  // The root folder's valence counts the two journal files added below.
  Common::StoreBe32(folder + 4, t.journaled ? 2 : 0);  // valence
  Common::StoreBe32(folder + 8, kRootFolderId);
  Common::StoreBe32(folder + 12, t.creationTime);
  Common::StoreBe32(folder + 16, t.creationTime);
  w.Key(kRootFolderId, u"");
  w.Thread(kFolderThreadRecord, kRootParentId, t.volumeName);
  if (t.journaled) {
    const std::u16string journal = Utf16(".journal"), info = Utf16(".journal_info_block");
    w.Key(kRootFolderId, journal);
    // The journal starts in the block right after the journal info block, so the two extents
    // adjoin without overlapping.
    PutJournalFile(w.Data(kFileRecordBytes), kFirstUserId, t.creationTime + 1,
                   uint64_t{t.journalBlocks} * t.blockBytes, t.journalInfoBlock + 1,
                   t.journalBlocks);
    w.Key(kRootFolderId, info);
    PutJournalFile(w.Data(kFileRecordBytes), kFirstUserId + 1, t.creationTime + 1, t.blockBytes,
                   t.journalInfoBlock, 1);
    // A thread is keyed by the file's own ID and an empty name; its data leads back to the parent
    // folder and the name.
    w.Key(kFirstUserId, u"");
    w.Thread(kFileThreadRecord, kRootFolderId, journal);
    w.Key(kFirstUserId + 1, u"");
    w.Thread(kFileThreadRecord, kRootFolderId, info);
  }
  return w.Finish();
}

// `blockBytes` must be at least 180, since the length of the 0xDB fill is an unsigned difference.
// Bytes below 180 that are not stored afterwards stay zero.
void BuildJournalInfoBlock(uint64_t journalOffset, uint64_t journalBytes, uint32_t blockBytes,
                           uint8_t* block) {
  std::memset(block, 0, blockBytes);
  std::memset(block + 180, 0xDB, blockBytes - 180);
  Common::StoreBe32(block, 0x5);  // in this file system, needs initialisation
  Common::StoreBe64(block + 36, journalOffset);
  Common::StoreBe64(block + 44, journalBytes);
}

uint32_t UTF8ToUnicode(const char* utf8, char16_t* units, uint32_t maxUnits) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  const auto corrupted = [] {
    ThrowInternal("Internal error: UTF-8 string is corrupted", OV_PLACE("UTF8ToUnicode"));
  };
  // A 0 byte fails this test too, so a sequence cut short by the end of the string throws before
  // anything past the terminator is read.
  const auto continuation = [&](uint8_t b) {
    if (b < 0x80 || b > 0xBF) corrupted();
    return static_cast<uint32_t>(b & 0x3F);
  };
  uint32_t n = 0;
  while (*p != 0 && n < maxUnits) {
    const uint8_t lead = *p++;
    uint32_t c = lead;
    if (lead >= 0xC0 && lead <= 0xDF) {
      c = (lead & 0x1Fu) << 6 | continuation(*p++);
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = (lead & 0x0Fu) << 12 | continuation(*p++) << 6;
      // This is a statement of its own because the operands of | have no fixed order, and two
      // `*p++` in one expression could take the bytes in either order. E2 82 AC gives 0x2000 |
      // 0x80 | 0x2C = 0x20AC.
      c |= continuation(*p++);
    } else if (lead >= 0x80) {
      // Reached by a stray continuation byte and by leads from 0xF0 up. Four-byte sequences are
      // thus refused, and a decoded character fits in one unit without surrogates.
      corrupted();
    } else if (lead == ':') {
      c = '/';
    }
    units[n++] = static_cast<char16_t>(c);
  }
  return n;
}

}  // namespace resizer::hfsplus
