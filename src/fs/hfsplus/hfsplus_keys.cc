// Key shapes and comparisons of the extents, catalog and attributes trees.
#include "fs/hfsplus/hfsplus_keys.h"

#include "fs/hfsplus/hfsplus_layout.h"

namespace resizer::hfsplus {
namespace {

// Extent key: fork type, pad, file ID, start block.
constexpr size_t kExtentKeyBytes = 10;
// Catalog key: parent ID, name length, name.
constexpr size_t kCatalogNameAt = 6;
// Attribute key: pad, file ID, start block, name length, name.
constexpr size_t kAttributeNameAt = 12;

int Order(uint64_t a, uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

size_t NameUnits(Common::ByteSpan key, size_t at) {
  return Common::LoadBe16(key.data() + at - 2);
}

// Binary comparison of two names of big-endian units; the shorter first.
int CompareNamesBinary(Common::ByteSpan a, size_t aUnits, Common::ByteSpan b, size_t bUnits) {
  const size_t n = aUnits < bUnits ? aUnits : bUnits;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t x = Common::LoadBe16(a.data() + 2 * i), y = Common::LoadBe16(b.data() + 2 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return Order(aUnits, bUnits);
}

// The next folded unit at or after *i that does not fold to 0; 0 at the end.
uint16_t NextFolded(Common::ByteSpan name, size_t units, size_t* i) {
  while (*i < units) {
    const uint16_t folded = FoldUnit(Common::LoadBe16(name.data() + 2 * (*i)++));
    if (folded != 0) return folded;
  }
  return 0;
}

int CompareNamesFolded(Common::ByteSpan a, size_t aUnits, Common::ByteSpan b, size_t bUnits) {
  if (aUnits == 0 || bUnits == 0) return Order(aUnits, bUnits);
  size_t i = 0, j = 0;
  for (;;) {
    const uint16_t x = NextFolded(a, aUnits, &i), y = NextFolded(b, bUnits, &j);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

}  // namespace

uint16_t FoldUnit(uint16_t unit) {
  const uint8_t high = static_cast<uint8_t>(unit >> 8);
  switch (high) {
    case 0x00:
      if (unit == 0) return 0xFFFF;
      if (unit >= 'A' && unit <= 'Z') return static_cast<uint16_t>(unit + 0x20);
      return unit;
    case 0x01:
      return static_cast<uint16_t>(0x0200 | (unit & 0xFF));
    case 0x20:
      return unit >= 0x200C && unit <= 0x200F ? 0x2000 : unit;
    case 0xFE:
      return 0;
    default:  // 0x03, 0x04, 0x05, 0x10, 0x21, 0xFF and unfolded pages
      return unit;
  }
}

bool KeyFits(KeyKind kind, Common::ByteSpan key) {
  switch (kind) {
    case KeyKind::kExtent:
      return key.size() >= kExtentKeyBytes;
    case KeyKind::kCatalogFolding:
    case KeyKind::kCatalogBinary:
      return key.size() >= kCatalogNameAt &&
             key.size() - kCatalogNameAt >= 2 * NameUnits(key, kCatalogNameAt);
    case KeyKind::kAttribute:
      return key.size() >= kAttributeNameAt &&
             key.size() - kAttributeNameAt >= 2 * NameUnits(key, kAttributeNameAt);
  }
  return false;
}

int CompareKeys(KeyKind kind, Common::ByteSpan record, Common::ByteSpan search) {
  const uint8_t* r = record.data();
  const uint8_t* s = search.data();
  switch (kind) {
    case KeyKind::kExtent:
      if (int c = Order(Common::LoadBe32(r + 2), Common::LoadBe32(s + 2))) return c;
      if (int c = Order(r[0], s[0])) return c;
      return Order(Common::LoadBe32(r + 6), Common::LoadBe32(s + 6));
    case KeyKind::kCatalogFolding:
    case KeyKind::kCatalogBinary: {
      if (int c = Order(Common::LoadBe32(r), Common::LoadBe32(s))) return c;
      const size_t ru = NameUnits(record, kCatalogNameAt), su = NameUnits(search, kCatalogNameAt);
      const Common::ByteSpan rn = record.subspan(kCatalogNameAt),
                             sn = search.subspan(kCatalogNameAt);
      return kind == KeyKind::kCatalogBinary ? CompareNamesBinary(rn, ru, sn, su)
                                             : CompareNamesFolded(rn, ru, sn, su);
    }
    case KeyKind::kAttribute: {
      if (int c = Order(Common::LoadBe32(r + 2), Common::LoadBe32(s + 2))) return c;
      const size_t ru = NameUnits(record, kAttributeNameAt),
                   su = NameUnits(search, kAttributeNameAt);
      if (int c = CompareNamesBinary(record.subspan(kAttributeNameAt), ru,
                                     search.subspan(kAttributeNameAt), su))
        return c;
      return Order(Common::LoadBe32(r + 6), Common::LoadBe32(s + 6));
    }
  }
  return 0;
}

std::vector<uint8_t> MakeExtentKey(uint8_t forkType, uint32_t fileId, uint32_t startBlock) {
  std::vector<uint8_t> key(kExtentKeyBytes);
  key[0] = forkType;
  Common::StoreBe32(key.data() + 2, fileId);
  Common::StoreBe32(key.data() + 6, startBlock);
  return key;
}

std::vector<uint8_t> MakeCatalogKey(uint32_t parentId, const char16_t* units, uint16_t count) {
  std::vector<uint8_t> key(kCatalogNameAt + 2 * size_t{count});
  Common::StoreBe32(key.data(), parentId);
  Common::StoreBe16(key.data() + 4, count);
  for (uint16_t i = 0; i < count; ++i)
    Common::StoreBe16(key.data() + kCatalogNameAt + 2 * i, static_cast<uint16_t>(units[i]));
  return key;
}

}  // namespace resizer::hfsplus
