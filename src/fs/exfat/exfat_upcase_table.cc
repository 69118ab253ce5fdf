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
  ExpandUpcaseTable(bytes.data(), bytes.size(), map_.data());
}

void ExFatUpcaseTable::LoadDefault() {
  ExpandUpcaseTable(map_.data());
}

}  // namespace resizer
