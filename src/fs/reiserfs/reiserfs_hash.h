// The name hashes of ReiserFS directories. A directory entry's key offset
// holds the hash of its name (bits 7 to 30) and a generation number for
// names whose hashes collide (bits 0 to 6); the superblock names which of
// the three hash functions the volume uses.
#pragma once

#include <cstdint>

#include "common/byte_order.h"

namespace resizer::reiserfs {

// Superblock hash codes.
inline constexpr uint32_t kHashUnset = 0;
inline constexpr uint32_t kHashTea = 1;
inline constexpr uint32_t kHashYura = 2;  // also called "rupasov"
inline constexpr uint32_t kHashR5 = 3;

// The hash bits of an entry offset.
inline constexpr uint32_t kEntryHashMask = 0x7FFFFF80;

// Whether the volume's hash code is one this reader can compute.
bool KnownHash(uint32_t code);

// The hash of `name` under hash code `code` (a KnownHash one), the whole
// 32-bit value before the entry offset's mask.
uint32_t NameHash(uint32_t code, Common::ByteSpan name);

// The hash bits a directory entry named `name` must carry: the masked hash,
// or 128 when that is 0 (the offsets below belong to "." and "..").
uint32_t EntryHashBits(uint32_t code, Common::ByteSpan name);

}  // namespace resizer::reiserfs
