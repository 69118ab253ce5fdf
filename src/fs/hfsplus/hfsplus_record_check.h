// The contents of HFS Plus leaf records that a reader depends on, checked
// record by record as the B-tree walk hands them over (hfsplus_btree_check.h).
//
// Catalog: every record is a folder, a file or one of their thread records,
// long enough for its kind; every folder and file has exactly one thread
// record naming its parent and its name, and every thread record its folder
// or file (a reader finds a folder's parent, the root and hard-linked files
// through them). Attributes: every record is inline data whose value fits
// the record, a fork, or more extents of a fork. Extents overflow: every
// record holds eight extents.
//
// Names must be ones the Linux driver can open again by the name it lists:
// it shows a stored '/' as ':' and a stored NUL as U+2400 and turns them
// back on the way in, and it decomposes accented Latin letters and Hangul
// syllables before it searches, as the format stores names decomposed. A
// stored ':', U+2400, lone surrogate, precomposed Latin letter or Hangul
// syllable is listed but can never be found. The volume's own name (the root
// folder's key) is never searched by name and is not held to this.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_btree_check.h"
#include "fs/hfsplus/hfsplus_link_check.h"

namespace resizer::hfsplus {

// Whether a name of `units` big-endian UTF-16 units at `name` can be listed
// and opened again by that name.
bool NameReachable(const uint8_t* name, uint32_t units);

class AttributeRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;

  // The IDs of the files and folders with attributes, and of those with an
  // access control list (the "com.apple.system.Security" attribute), in key
  // order (ascending, each once).
  std::vector<uint32_t> withAttributes;
  std::vector<uint32_t> withAcl;
  // Each folder inode's first hard link ("com.apple.system.hfs.firstlink"):
  // (folder ID, link ID as fsck.hfsplus reads it, 0 where it reads none).
  std::vector<std::pair<uint32_t, uint32_t>> firstLinks;
};

// What the volume header says of the catalog.
struct CatalogTotals {
  uint32_t fileCount = 0;
  uint32_t folderCount = 0;  // without the root folder
  uint32_t nextCatalogId = 0;
  bool idsReused = false;  // the header lets catalog IDs wrap and be reused
  uint64_t encodings = 0;  // the header's bitmap of text encodings
};

class CatalogRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;
  // Pairs every folder and file with its thread record.
  const Damage* Finish() override;
  // The counts the catalog keeps of itself against its records: each
  // folder's item count, the header's file and folder counts and next ID,
  // and the flags of records that say they have attributes or an access
  // control list (against `attributes`, null for a volume without an
  // attributes file) or belong to a hard link, the header's text encodings
  // against those of the records, and the link counts of hard-linked files
  // (hfsplus_link_check.h). Call after Finish.
  const Damage* CheckCounts(const CatalogTotals& totals, const AttributeRecords* attributes);

 private:
  // A folder or file (from its record's key) or what its thread names.
  struct Entry {
    uint32_t id = 0;
    uint32_t parent = 0;
    uint64_t name = 0;  // a digest of the name's units
    bool folder = false;
    uint16_t flags = 0;
    uint32_t valence = 0;   // a folder's item count
    bool linkable = false;  // a hard link or a link's inode may carry the link-chain flag
    bool operator<(const Entry& other) const { return id < other.id; }
  };
  std::vector<Entry> records_;
  std::vector<Entry> threads_;
  HardLinkCounts links_;
  uint64_t encodings_ = 0;  // the bits the records' text encodings ask of the header
};

class ExtentRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;
};

}  // namespace resizer::hfsplus
