// The orderings of the three HFS Plus B-trees' keys. A key is given as its
// bytes after the 16-bit key length, big-endian as on the volume; callers
// check a key's shape (KeyFits) before comparing it.
//
// Catalog names compare either binary (HFSX) or case-folded (HFS Plus). The
// folding here is the volume format's simplified table: A-Z fold to a-z,
// every U+01xx to U+02xx, U+200C-U+200F to U+2000, U+FExx is ignored and
// U+0000 sorts after everything else; all other characters compare as they
// are (so U+00C0 and U+00E0 stay apart).
#pragma once

#include <cstdint>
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

// Key bytes (without the length) of an extents overflow key.
std::vector<uint8_t> MakeExtentKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock);
// Key bytes of a catalog key with a name of `units` host-order UTF-16 units.
std::vector<uint8_t> MakeCatalogKey(uint32_t parentId, const char16_t* units, uint16_t count);

}  // namespace resizer::hfsplus
