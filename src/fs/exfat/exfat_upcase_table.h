// The up-case table an exFAT volume stores, expanded: names are compared and
// hashed in upper case through the volume's own table, not a built-in one.
//
// The table is a run of little-endian 16-bit values: 0xFFFF followed by n
// stands for n characters that map to themselves, every other value is the
// upper-case form of the next character. Characters past the table's end
// map to themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_order.h"

namespace resizer {

class ExFatUpcaseTable {
 public:
  // The bytes that can map a character: every value advances the position
  // by at least one, so 65536 values reach the last character.
  static constexpr uint64_t kMaxUsefulBytes = uint64_t{65536} * 2;

  // An identity table until Load.
  ExFatUpcaseTable();
  // Expands the table's bytes (an odd last byte is ignored).
  void Load(Common::ByteSpan bytes);
  // The table new volumes get, which the kernel also falls back on when a
  // volume has none.
  void LoadDefault();
  char16_t Upper(char16_t c) const { return map_[c]; }

 private:
  std::vector<char16_t> map_;
};

}  // namespace resizer
