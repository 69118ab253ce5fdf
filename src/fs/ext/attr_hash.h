// The hash an extended-attribute entry keeps of its name and value, by
// which readers find equal attribute blocks to share. Writers differ in
// how they read name bytes above 0x7F (as signed or as unsigned chars), and
// the native checker takes either form.
#pragma once

#include <cstdint>

namespace resizer {

// The entry hash of a name of `nameLength` bytes and a value of
// `valueSize` bytes (read in whole little-endian words, the padding to a
// word included: `value` must hold the size rounded up to 4), its name
// bytes read as signed chars when `signedName`.
uint32_t AttrEntryHash(const uint8_t* name, uint32_t nameLength, const uint8_t* value,
                       uint32_t valueSize, bool signedName);

// Whether `stored` is the entry's hash in either reading of its name.
bool AttrEntryHashMatches(uint32_t stored, const uint8_t* name, uint32_t nameLength,
                          const uint8_t* value, uint32_t valueSize);

}  // namespace resizer
