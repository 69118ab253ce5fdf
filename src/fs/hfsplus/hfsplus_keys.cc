// Key shapes and comparisons of the extents, catalog and attributes trees.
#include "fs/hfsplus/hfsplus_keys.h"

#include <unicode/uchar.h>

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

// The format's case-folding table: only the character pages it lists fold;
// in them a letter folds to its lower case as Unicode 2.0 knew it (the
// version the table was made from, so later letters and later case pairs
// stay as they are; Georgian capitals then paired with the letters now
// called Mkhedruli; U+01A6 YR, whose small form came later, folds to
// nothing), of the letter-like symbols only the Roman numerals fold, the
// ignorable joiners and marks fold to 0, and U+0000 to 0xFFFF, after
// everything else. Checked against the order in which the Linux driver
// files every character of these pages.
bool FoldedPage(uint32_t page) {
  switch (page) {
    case 0x00:
    case 0x01:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x10:
    case 0x20:
    case 0x21:
    case 0xFE:
    case 0xFF:
      return true;
    default:
      return false;
  }
}

bool InUnicode20(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] != 0 && (age[0] < 2 || (age[0] == 2 && age[1] == 0));
}

bool Ignorable(uint32_t c) {
  return (c >= 0x200C && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x206A && c <= 0x206F) || c == 0xFEFF;
}

std::vector<uint16_t> BuildFoldTable() {
  std::vector<uint16_t> table(0x10000);
  for (uint32_t c = 0; c < 0x10000; ++c) {
    table[c] = static_cast<uint16_t>(c);
    if (!FoldedPage(c >> 8)) continue;
    if (c == 0) {
      table[c] = 0xFFFF;
    } else if (Ignorable(c)) {
      table[c] = 0;
    } else if (c >= 0x10A0 && c <= 0x10C5) {
      table[c] = static_cast<uint16_t>(c + 0x30);
    } else if (c >> 8 == 0x21) {
      // Of the letter-like symbols only the Roman numerals fold.
      if (c >= 0x2160 && c <= 0x216F) table[c] = static_cast<uint16_t>(c + 0x10);
    } else if (c != 0x01A6 && InUnicode20(static_cast<UChar32>(c))) {
      const UChar32 lower = u_tolower(static_cast<UChar32>(c));
      if (lower != static_cast<UChar32>(c) && lower < 0x10000 && InUnicode20(lower))
        table[c] = static_cast<uint16_t>(lower);
    }
  }
  return table;
}

}  // namespace

uint16_t FoldUnit(uint16_t unit) {
  static const std::vector<uint16_t> table = BuildFoldTable();
  return table[unit];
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

bool NameSpells(const uint8_t* name, uint32_t units, std::string_view text) {
  if (units != text.size()) return false;
  for (uint32_t i = 0; i < units; ++i)
    if (Common::LoadBe16(name + 2 * i) != static_cast<uint8_t>(text[i])) return false;
  return true;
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
