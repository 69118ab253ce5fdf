// The exFAT up-case table, generated from ICU's simple upper-case mapping.
//
// exFAT volumes carry the up-case table that the format's published
// recommendation lists. That table is the simple upper-case mapping of the
// Basic Multilingual Plane as Unicode 5.0 knew it, restricted to pairs that
// map back (lower-casing the upper-case form gives the character again, so
// the micro sign, dotless i, long s, title-case digraphs and the Greek symbol
// variants keep their own value), with the final sigma mapped to capital
// sigma, and with the entries where the published table differs from
// Unicode: U+023A and U+023E map to their lower-case forms U+2C65 and
// U+2C66, which stay unchanged, and the Greek capitals with prosgegrammeni
// U+1FCC and U+1FFC map to U+1FC3 and U+1FF3, which stay unchanged.
//
// The compressed form stores every character as a value except runs of at
// least 512 characters that map to themselves, which become 0xFFFF and the
// run's length. Generated this way the table has 2918 values and the exFAT
// table checksum 0xE619D30D, which the tests check against the table that
// exFAT's own formatting tools write.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

constexpr uint32_t kCharacters = 0x10000;
constexpr uint32_t kCompressedRun = 512;

bool KnownToUnicode50(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] != 0 && (age[0] < 5 || (age[0] == 5 && age[1] == 0));
}

char16_t UpperCase(char16_t c) {
  switch (c) {
    case 0x03C2:
      return 0x03A3;
    case 0x023A:
      return 0x2C65;
    case 0x023E:
      return 0x2C66;
    case 0x2C65:
    case 0x2C66:
    case 0x1FC3:
    case 0x1FF3:
      return c;
    case 0x1FCC:
      return 0x1FC3;
    case 0x1FFC:
      return 0x1FF3;
    default:
      break;
  }
  const UChar32 upper = u_toupper(c);
  if (upper == c || upper >= static_cast<UChar32>(kCharacters) || !KnownToUnicode50(c) ||
      !KnownToUnicode50(upper) || u_tolower(upper) != c)
    return c;
  return static_cast<char16_t>(upper);
}

std::vector<uint8_t> BuildCompressed() {
  std::vector<char16_t> upper(kCharacters);
  for (uint32_t c = 0; c < kCharacters; ++c) upper[c] = UpperCase(static_cast<char16_t>(c));
  std::vector<uint16_t> values;
  for (uint32_t c = 0; c < kCharacters;) {
    uint32_t end = c;
    while (end < kCharacters && upper[end] == end) ++end;
    if (end - c >= kCompressedRun) {
      values.push_back(0xFFFF);
      values.push_back(static_cast<uint16_t>(end - c));
      c = end;
    } else {
      values.push_back(upper[c++]);
    }
  }
  std::vector<uint8_t> bytes(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) Common::StoreLe16(&bytes[i * 2], values[i]);
  return bytes;
}

const std::vector<uint8_t>& Compressed() {
  static const std::vector<uint8_t> table = BuildCompressed();
  return table;
}

}  // namespace

void ExpandUpcaseTable(const uint8_t* bytes, size_t size, char16_t* table) {
  const size_t count = size / 2;
  uint32_t position = 0;
  for (size_t i = 0; i < count && position < kCharacters; ++i) {
    const uint16_t value = Common::LoadLe16(bytes + i * 2);
    if (value == 0xFFFF && i + 1 < count) {
      const uint32_t run = Common::LoadLe16(bytes + ++i * 2);
      for (uint32_t k = 0; k < run && position < kCharacters; ++k, ++position)
        table[position] = static_cast<char16_t>(position);
    } else {
      table[position++] = static_cast<char16_t>(value);
    }
  }
  for (; position < kCharacters; ++position) table[position] = static_cast<char16_t>(position);
}

void ExpandUpcaseTable(char16_t* table) {
  const std::vector<uint8_t>& bytes = Compressed();
  ExpandUpcaseTable(bytes.data(), bytes.size(), table);
}

uint32_t CopyUpcaseTable(void* buffer, uint32_t length) {
  const std::vector<uint8_t>& bytes = Compressed();
  std::memcpy(buffer, bytes.data(), std::min<size_t>(length, bytes.size()));
  return GetUpcaseTableSize();
}

uint32_t GetUpcaseTableSize() {
  return kUpcaseTableBytes;
}

}  // namespace resizer
