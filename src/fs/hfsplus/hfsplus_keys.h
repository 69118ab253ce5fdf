// The orderings of the three HFS Plus B-trees' keys. A key is given as its
// bytes after the 16-bit key length, big-endian as on the volume; callers
// check a key's shape (KeyFits) before comparing it.
//
// Catalog names compare either binary (HFSX) or case-folded (HFS Plus). The
// folding is the volume format's own table (hfsplus_keys.cc): letters of
// the Latin, Greek, Cyrillic, Armenian and Georgian pages, the Roman
// numerals and the full-width Latin letters fold to their lower case as
// Unicode 2.0 paired them, the ignorable joiners and direction marks are
// skipped, U+0000 sorts after everything else, and every other character
// compares as it is. The Linux driver orders catalog keys by this table, so
// the order of a volume it wrote can be checked against it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/byte_order.h"

namespace resizer::hfsplus {

enum class KeyKind { kExtent, kCatalogFolding, kCatalogBinary, kAttribute };

// True when `key` is long enough for its kind and its name lies inside it.
bool KeyFits(KeyKind kind, Common::ByteSpan key);

// Negative, zero or positive as `record` sorts before, with or after
// `search`; both keys must fit.
int CompareKeys(KeyKind kind, Common::ByteSpan record, Common::ByteSpan search);

// The folded value of one UTF-16 unit (0: ignored).
uint16_t FoldUnit(uint16_t unit);

// Whether `units` big-endian UTF-16 units at `name` spell the ASCII `text`
// exactly (the names of the private folders and attributes the format
// reserves).
bool NameSpells(const uint8_t* name, uint32_t units, std::string_view text);

// Key bytes (without the length) of an extents overflow key.
std::vector<uint8_t> MakeExtentKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock);
// Key bytes of a catalog key with a name of `units` host-order UTF-16 units.
std::vector<uint8_t> MakeCatalogKey(uint32_t parentId, const char16_t* units, uint16_t count);

}  // namespace resizer::hfsplus
