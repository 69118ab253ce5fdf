// Extended-attribute entry hashes: five bits of rotation per name byte,
// sixteen per value word.
#include "fs/ext/attr_hash.h"

#include "common/byte_order.h"

namespace resizer {

uint32_t AttrEntryHash(const uint8_t* name, uint32_t nameLength, const uint8_t* value,
                       uint32_t valueSize, bool signedName) {
  uint32_t hash = 0;
  for (uint32_t i = 0; i < nameLength; ++i) {
    const uint32_t c = signedName ? static_cast<uint32_t>(static_cast<int8_t>(name[i])) : name[i];
    hash = (hash << 5) ^ (hash >> 27) ^ c;
  }
  const uint64_t words = (uint64_t{valueSize} + 3) / 4;
  for (uint64_t w = 0; w < words; ++w)
    hash = (hash << 16) ^ (hash >> 16) ^ Common::LoadLe32(value + 4 * w);
  return hash;
}

bool AttrEntryHashMatches(uint32_t stored, const uint8_t* name, uint32_t nameLength,
                          const uint8_t* value, uint32_t valueSize) {
  return stored == AttrEntryHash(name, nameLength, value, valueSize, false) ||
         stored == AttrEntryHash(name, nameLength, value, valueSize, true);
}

}  // namespace resizer
