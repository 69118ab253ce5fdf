// The HFS Plus journal's on-disk records: the journal info block (big-endian,
// like the rest of the volume), the journal header and the block list
// headers of its transactions (both little-endian, as the journal's writer
// stores them), and the journal checksum.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::hfsplus {

// Journal info block: its first 180 bytes are used.
inline constexpr uint32_t kJournalInfoBytes = 180;
inline constexpr uint32_t kJibFlags = 0;
inline constexpr uint32_t kJibOffset = 36;
inline constexpr uint32_t kJibSize = 44;
inline constexpr uint32_t kJibInFileSystem = 0x1;
inline constexpr uint32_t kJibOnOtherDevice = 0x2;
inline constexpr uint32_t kJibNeedsInit = 0x4;

struct JournalInfo {
  uint32_t flags = 0;
  uint64_t offset = 0;  // bytes from the volume's start
  uint64_t size = 0;    // bytes
};
bool DecodeJournalInfo(Common::ByteSpan bytes, JournalInfo* out);

// Journal header: 44 bytes at the journal's offset.
inline constexpr uint32_t kJournalHeaderBytes = 44;
inline constexpr uint32_t kJournalMagic = 0x4A4E4C78;
inline constexpr uint32_t kJournalEndian = 0x12345678;
inline constexpr uint32_t kJhStart = 8;
inline constexpr uint32_t kJhEnd = 16;
inline constexpr uint32_t kJhChecksum = 36;
inline constexpr uint64_t kMinJournalBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kMaxJournalBytes = 512 * 1024 * 1024;
inline constexpr uint32_t kMinBlockListBytes = 4096;
inline constexpr uint32_t kMaxBlockListBytes = 131072;

struct JournalHeader {
  uint32_t magic = 0;
  uint32_t endian = 0;
  uint64_t start = 0;  // bytes into the journal: the oldest transaction
  uint64_t end = 0;    // bytes into the journal: just past the newest
  uint64_t size = 0;
  uint32_t blockListBytes = 0;
  uint32_t checksum = 0;
  uint32_t headerBytes = 0;  // the ring begins this far into the journal
};
bool DecodeJournalHeader(Common::ByteSpan bytes, JournalHeader* out);
// Why a header is refused, or null when it passes: magic and endian marker,
// size, block list size, header size, start and end, checksum (in that
// order). `raw` is the header's 44 bytes.
const char* CheckJournalHeader(const JournalHeader& h, Common::ByteSpan raw, uint64_t journalSize,
                               uint32_t sectorSize);

// Block list header: 16 bytes, then 16-byte entries from offset 16; entry 0
// describes no block. Its checksum covers its first 32 bytes.
inline constexpr uint32_t kBlockListChecksumBytes = 32;
inline constexpr uint32_t kBlockListChecksum = 8;
inline constexpr uint32_t kBlockListEntryBytes = 16;
inline constexpr uint32_t kBlockListFlagChecksums = 0x1;
inline constexpr uint64_t kKilledBlock = ~uint64_t{0};

struct BlockListHeader {
  uint16_t maxBlocks = 0;
  uint16_t blockCount = 0;  // entry 0 included
  uint32_t bytesUsed = 0;
  uint32_t checksum = 0;
  uint32_t flags = 0;
  // Bytes of the header that hold entries: 16 + 16 x block count.
  uint64_t UsedBytes() const { return kBlockListEntryBytes * (uint64_t{blockCount} + 1); }
};
bool DecodeBlockListHeader(Common::ByteSpan bytes, BlockListHeader* out);

struct BlockListEntry {
  uint64_t sector = 0;  // volume sector of the block; kKilledBlock: skipped
  uint32_t bytes = 0;
  uint32_t checksum = 0;
};
// Entry `i` of a header whose used part is `bytes`; false when it is not there.
bool DecodeBlockListEntry(Common::ByteSpan bytes, uint32_t i, BlockListEntry* out);

// The journal checksum of `bytes`, the 4 bytes at `skip` (a record's own
// checksum field; none by default) taken as 0.
uint32_t JournalChecksum(Common::ByteSpan bytes, size_t skip = ~size_t{0});

}  // namespace resizer::hfsplus
