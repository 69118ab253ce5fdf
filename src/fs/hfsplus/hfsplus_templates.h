// The nodes and records a new HFS Plus volume starts with: B-tree header
// nodes, map nodes, the catalog's root leaf and the journal info block, each
// built into a caller's buffer from the planned values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resizer::hfsplus {

// What a new tree's header node records.
struct TreeTemplate {
  uint32_t nodeSize = 0;
  uint32_t totalNodes = 0;
  uint32_t mapNodes = 0;  // chained after the header (and the root leaf)
  uint32_t clumpBytes = 0;
  bool catalog = false;
  uint8_t keyCompareType = 0;
  uint32_t leafRecords = 0;  // catalog only
};

// Map nodes a tree of `totalNodes` needs beyond its header's map record.
uint32_t MapNodesFor(uint32_t nodeSize, uint32_t totalNodes);

// The header node (node 0) into `node` (nodeSize bytes).
void BuildHeaderNode(const TreeTemplate& t, uint8_t* node);
// A map node whose forward link is `forward` into `node`.
void BuildMapNode(uint32_t nodeSize, uint32_t forward, uint8_t* node);

// The catalog's first leaf: root folder and its thread, and on journaled
// volumes the two journal files and their threads.
struct CatalogTemplate {
  std::u16string volumeName;  // at most 255 units
  uint16_t rootFolderFlags = 0;
  uint32_t creationTime = 0;  // seconds since 1904
  bool journaled = false;
  uint32_t blockBytes = 0;
  uint32_t journalInfoBlock = 0;
  uint32_t journalBlocks = 0;
};
// Returns the number of records written into `node` (nodeSize bytes).
uint32_t BuildCatalogLeaf(const CatalogTemplate& t, uint32_t nodeSize, uint8_t* node);

// The journal info block of an uninitialised journal (flags 0x5) into
// `block` (blockBytes bytes).
void BuildJournalInfoBlock(uint64_t journalOffset, uint64_t journalBytes, uint32_t blockBytes,
                           uint8_t* block);

// UTF-8 to UTF-16 units as catalog names store them (a colon becomes a
// slash); up to `maxUnits` units; stops at a 0 byte. Throws "Internal error:
// UTF-8 string is corrupted" on a bad sequence.
uint32_t UTF8ToUnicode(const char* utf8, char16_t* units, uint32_t maxUnits);

}  // namespace resizer::hfsplus
