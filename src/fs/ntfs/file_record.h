// One MFT record in memory: loaded and validated (update sequence, header
// bounds, the attribute chain and every attribute header), searched for
// attributes, changed in place and written back with a fresh update
// sequence (through the $MFT runlist and, for the first records, the mirror).
#pragma once

#include <cstdint>

#include "fs/framework/raw_buffer.h"

namespace resizer {
class NTFSProcessor;
}

namespace resizer::ntfs {

class FileRecord {
 public:
  // `expandable`: ResizeAttribute may grow the buffer past the record size.
  FileRecord(NTFSProcessor& processor, bool expandable);
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  // Loads record n from `source` (one record) or from the volume, and checks
  // it. Nothing happens when record n is loaded already.
  void Load(uint64_t n, const uint8_t* source = nullptr);
  // Makes an empty in-use record n, from `pattern`'s header when given.
  void Init(uint64_t n, FileRecord* pattern = nullptr);
  // InvalidFileReference unless `reference` names this record and sequence.
  void CheckFileRef(uint64_t reference);
  // The attribute of `type` whose first VCN is `vcn` and whose name equals
  // the given one; null when there is none.
  uint8_t* FindAttr(uint32_t type, uint64_t vcn, const char16_t* name, uint32_t nameLength);
  // The attribute an attribute-list entry names (type, id, first VCN, name).
  uint8_t* FindAttr(const uint8_t* entry);
  // Resizes (or, with `insert`, creates at `attribute`) an attribute to
  // `newLength` bytes rounded up to 8; returns its address.
  uint8_t* ResizeAttribute(uint8_t* attribute, uint32_t newLength, bool insert);
  // Writes the record (or copies it, patched, to `destination`).
  void Save(uint8_t* destination = nullptr);
  // True when the record refers to clusters or is one a resize must revisit.
  bool NeedsUpdate();

  NTFSProcessor& Processor() const { return processor_; }
  bool Loaded() const { return loaded_; }
  uint64_t Number() const { return number_; }
  uint32_t Size() const { return size_; }
  // The record bytes; an internal error when nothing is loaded.
  uint8_t* Data();
  uint16_t Sequence();
  uint16_t Flags();
  uint32_t BytesInUse();
  uint64_t BaseReference();
  bool IsBase() { return BaseReference() == 0; }
  bool IsDirectory() { return (Flags() & 0x2) != 0; }
  // The record number of the file the record belongs to.
  uint64_t BaseNumber();
  uint8_t* FirstAttribute();
  // The attribute after `a`, the end marker included.
  static uint8_t* NextAttribute(uint8_t* a);

 private:
  void Check();

  NTFSProcessor& processor_;
  RawBuffer buffer_;
  uint32_t size_;
  uint64_t number_ = 0;
  bool loaded_ = false;
  bool expandable_;
  bool expanded_ = false;  // the buffer was grown past one record
};

}  // namespace resizer::ntfs
