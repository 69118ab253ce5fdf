// Journal info block, journal header and block list header decoding.
#include "fs/hfsplus/hfsplus_journal_format.h"

namespace resizer::hfsplus {

// Turns raw journal bytes into host-order structs and vets the header. The info block is read at
// fixed offsets after one length check, while the two header decoders pull fields through a
// cursor, so their statement order is the disk layout. CheckJournalHeader takes the raw bytes
// beside the decoded struct because JournalChecksum runs over bytes.
bool DecodeJournalInfo(Common::ByteSpan bytes, JournalInfo* out) {
  if (bytes.size() < kJournalInfoBytes) return false;
  out->flags = Common::LoadBe32(bytes.data() + kJibFlags);
  out->offset = Common::LoadBe64(bytes.data() + kJibOffset);
  out->size = Common::LoadBe64(bytes.data() + kJibSize);
  return true;
}

// Fields are stored before ok() is consulted, so `out` is overwritten even when this returns
// false.
bool DecodeJournalHeader(Common::ByteSpan bytes, JournalHeader* out) {
  Common::ByteCursor c(bytes);
  out->magic = c.Le32();
  out->endian = c.Le32();
  out->start = c.Le64();
  out->end = c.Le64();
  out->size = c.Le64();
  out->blockListBytes = c.Le32();
  out->checksum = c.Le32();
  out->headerBytes = c.Le32();
  return c.ok();
}

const char* CheckJournalHeader(const JournalHeader& h, Common::ByteSpan raw, uint64_t journalSize,
                               uint32_t sectorSize) {
  if (h.magic != kJournalMagic || h.endian != kJournalEndian) return "magic";
  if (h.size != journalSize) return "size";
  if (h.blockListBytes < kMinBlockListBytes || h.blockListBytes > kMaxBlockListBytes)
    return "block list size";
  // The zero test must come first, or the remainder would divide by zero.
  if (sectorSize == 0 || h.headerBytes % sectorSize != 0) return "header size";
  // Equal start and end pass.
  if (h.start < h.headerBytes || h.start >= h.size || h.end < h.headerBytes || h.end >= h.size)
    return "start or end";
  if (raw.size() < kJournalHeaderBytes ||
      JournalChecksum(raw.first(kJournalHeaderBytes), kJhChecksum) != h.checksum)
    return "checksum";
  return nullptr;
}

bool DecodeBlockListHeader(Common::ByteSpan bytes, BlockListHeader* out) {
  Common::ByteCursor c(bytes);
  out->maxBlocks = c.Le16();
  out->blockCount = c.Le16();
  out->bytesUsed = c.Le32();
  out->checksum = c.Le32();
  out->flags = c.Le32();
  return c.ok();
}

bool DecodeBlockListEntry(Common::ByteSpan bytes, uint32_t i, BlockListEntry* out) {
  const uint64_t at = uint64_t{kBlockListEntryBytes} * i;
  // Testing `at` first keeps the unsigned subtraction from wrapping. With 40 bytes, entry 1 has 24
  // left and fits; entry 2 has 8 and fails.
  if (at > bytes.size() || bytes.size() - at < kBlockListEntryBytes) return false;
  const uint8_t* p = bytes.data() + at;
  out->sector = Common::LoadLe64(p);
  out->bytes = Common::LoadLe32(p + 8);
  out->checksum = Common::LoadLe32(p + 12);
  return true;
}

uint32_t JournalChecksum(Common::ByteSpan bytes, size_t skip) {
  uint32_t c = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // With the default skip the first test fails for every index, so the wrapped skip + 4 does no
    // harm.
    const uint8_t b = (skip <= i && i < skip + 4) ? 0 : bytes[i];
    // Bytes 01 02 give 1, then 0x100 ^ 3 = 0x103, returned inverted as 0xFFFFFEFC.
    c = (c << 8) ^ (c + b);
  }
  return ~c;
}

}  // namespace resizer::hfsplus
