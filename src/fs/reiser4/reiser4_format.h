// The on-disk layout of Reiser4 in the format40 layout with 4096-byte
// blocks, as far as the processor reads it: the master and format
// superblocks, the bitmap blocks, the status block and the wandering-log
// journal (header, footer, transaction headers and log records). Every
// structure is little-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/byte_order.h"

namespace resizer::reiser4 {

inline constexpr uint32_t kBlockBytes = 4096;
inline constexpr uint64_t kMasterBlock = 65536 / kBlockBytes;  // M
inline constexpr uint64_t kFormatBlock = kMasterBlock + 1;     // format40 superblock
inline constexpr uint64_t kFirstBitmapBlock = kMasterBlock + 2;
inline constexpr uint64_t kJournalHeaderBlock = kMasterBlock + 3;
inline constexpr uint64_t kJournalFooterBlock = kMasterBlock + 4;
inline constexpr uint64_t kStatusBlock = kMasterBlock + 5;
inline constexpr uint64_t kFirstJournalBlock = kMasterBlock + 6;

// Bits per bitmap block: all but its 32-bit checksum.
inline constexpr uint64_t kBitsPerBitmapBlock = 8 * kBlockBytes - 32;
inline constexpr uint64_t kBitmapBytesPerBlock = kBitsPerBitmapBlock / 8;

inline constexpr std::string_view kMasterMagic{"ReIsEr4", 7};
inline constexpr std::string_view kFormatMagic{"ReIsEr40FoRmAt", 14};
inline constexpr std::string_view kStatusMagic{"ReiSeR4StATusBl", 15};
inline constexpr std::string_view kTxMagic{"TxMagic4", 8};
inline constexpr std::string_view kLogMagic{"LogMagc4", 8};

// Master superblock.
inline constexpr size_t kMasterBlockSize = 18;  // 16 bits
inline constexpr size_t kMasterUuid = 20;
inline constexpr size_t kMasterLabel = 36;
inline constexpr size_t kLabelBytes = 16;
// Format40 superblock.
inline constexpr size_t kFormatBlockCount = 0, kFormatFreeBlocks = 8, kFormatRoot = 16,
                        kFormatNextOid = 24, kFormatFileCount = 32, kFormatMagicOffset = 52;
// Journal footer: last flushed transaction, then the counts it leaves.
inline constexpr size_t kFooterTx = 0, kFooterFreeBlocks = 8, kFooterFileCount = 16,
                        kFooterNextOid = 24;
// Transaction header.
inline constexpr size_t kTxRecordCount = 16, kTxPrevious = 24, kTxFirstRecord = 32,
                        kTxFreeBlocks = 40, kTxFileCount = 48, kTxNextOid = 56;
// Log record: the next record, then (home, wandered) pairs.
inline constexpr size_t kLogNext = 24, kLogEntries = 32, kLogEntryBytes = 16;
inline constexpr size_t kLogEntryCount = (kBlockBytes - kLogEntries) / kLogEntryBytes;

// True when `bytes` begins with `magic`.
inline bool HasMagic(Common::ByteSpan bytes, size_t offset, std::string_view magic) {
  return Common::FitsIn(bytes.size(), offset, magic.size()) &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()) + offset, magic.size()) ==
             magic;
}

// The location of bitmap block `index`: the first one sits in the format
// area, every other one on the first block it describes.
inline uint64_t BitmapBlockLocation(uint64_t index) {
  return index == 0 ? kFirstBitmapBlock : index * kBitsPerBitmapBlock;
}

// A backup block holds a copy of the master superblock from offset 1 and the
// format magic at 61.
inline constexpr size_t kBackupMaster = 1;
inline constexpr size_t kBackupMasterBytes = kMasterLabel;  // magic, plugin, block size, UUID
inline constexpr size_t kBackupFormatMagic = 61;

// True when `block` is a backup of the master superblock whose first
// kBackupMasterBytes are `master`.
bool IsBackupOf(Common::ByteSpan block, const uint8_t* master);

// Bitmap blocks of a volume of `blocks` blocks.
inline uint64_t BitmapBlockCount(uint64_t blocks) {
  return (blocks + kBitsPerBitmapBlock - 1) / kBitsPerBitmapBlock;
}

// True when a free-block count leaves room for the format area and the
// smallest tree: the test the superblock's counts must pass before use.
bool CountsPlausible(uint64_t blocks, uint64_t freeBlocks);

// The checksum of a bitmap block: Adler-32 of everything after its field.
uint32_t BitmapChecksum(const uint8_t* block);

}  // namespace resizer::reiser4
