// The journal parameters a written ReiserFS volume carries in its
// superblock and in its journal header. The kernel's driver reads the
// transaction limits from the header and refuses to mount when they break
// its rules; reiserfsck reads the superblock's and takes a header that
// differs for one to mend. So every writer puts one set, one the driver
// accepts, in both places.
#pragma once

#include <cstdint>

namespace resizer::reiserfs {

// Whether the driver accepts the parameters at `params` (the 32 bytes that
// start with the journal's first block) for a volume of `blockSize` bytes
// per block whose journal has `journalBlocks` blocks: either no transaction
// limit at all (the oldest mkreiserfs wrote none), which it takes only on
// 4 KiB blocks, or a limit within the bounds for the block size, the
// journal at least twice as large, and the batch size it derives from the
// limit.
bool KernelAcceptsJournalParams(const uint8_t* params, uint32_t blockSize, uint32_t journalBlocks);

// Writes into `params` the limits mkreiserfs gives a volume of `blockSize`
// bytes per block with a journal of `journalBlocks` blocks (the driver's
// defaults, scaled down for small blocks); the first block, device, size
// and magic are left as they are.
void StoreDefaultJournalLimits(uint8_t* params, uint32_t blockSize, uint32_t journalBlocks);

// Settles the journal parameters of a superblock a copy or resize writes:
// the header's limits where the driver accepts them (it reads those), else
// the superblock's where it accepts those (reiserfsck mends the header from
// them), else the defaults. The journal's place and size stay the
// superblock's. The caller writes the result to the header too.
void SettleJournalParams(uint8_t* superblockParams, const uint8_t* headerParams,
                         uint32_t blockSize);

}  // namespace resizer::reiserfs
