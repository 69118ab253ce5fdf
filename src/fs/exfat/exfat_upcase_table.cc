// Expanding a volume's up-case table.
#include "fs/exfat/exfat_upcase_table.h"

#include "fs/framework/shared_tables.h"

namespace resizer {

namespace {

constexpr uint32_t kCharacters = 65536;

}  // namespace

ExFatUpcaseTable::ExFatUpcaseTable() : map_(kCharacters) {
  for (uint32_t c = 0; c < kCharacters; ++c) map_[c] = static_cast<char16_t>(c);
}

void ExFatUpcaseTable::Load(Common::ByteSpan bytes) {
  const size_t count = bytes.size() / 2;
  uint32_t position = 0;
  for (size_t i = 0; i < count && position < kCharacters; ++i) {
    const uint16_t value = Common::LoadLe16(bytes.data() + i * 2);
    if (value == 0xFFFF && i + 1 < count) {
      const uint32_t run = Common::LoadLe16(bytes.data() + ++i * 2);
      for (uint32_t k = 0; k < run && position < kCharacters; ++k, ++position)
        map_[position] = static_cast<char16_t>(position);
    } else {
      map_[position++] = static_cast<char16_t>(value);
    }
  }
  for (; position < kCharacters; ++position) map_[position] = static_cast<char16_t>(position);
}

void ExFatUpcaseTable::LoadDefault() {
  ExpandUpcaseTable(map_.data());
}

}  // namespace resizer
