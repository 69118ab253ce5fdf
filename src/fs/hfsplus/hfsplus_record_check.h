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
#include <vector>

#include "common/byte_order.h"
#include "fs/hfsplus/hfsplus_btree_check.h"

namespace resizer::hfsplus {

// Whether a name of `units` big-endian UTF-16 units at `name` can be listed
// and opened again by that name.
bool NameReachable(const uint8_t* name, uint32_t units);

class CatalogRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;
  // Pairs every folder and file with its thread record.
  const Damage* Finish() override;

 private:
  // A folder or file (from its record's key) or what its thread names.
  struct Entry {
    uint32_t id = 0;
    uint32_t parent = 0;
    uint64_t name = 0;  // a digest of the name's units
    bool folder = false;
    bool operator<(const Entry& other) const { return id < other.id; }
  };
  std::vector<Entry> records_;
  std::vector<Entry> threads_;
};

class AttributeRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;
};

class ExtentRecords : public LeafRecords {
 public:
  const Damage* Record(Common::ByteSpan key, Common::ByteSpan data) override;
};

}  // namespace resizer::hfsplus
