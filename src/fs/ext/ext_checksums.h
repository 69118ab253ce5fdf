// The two checksums of the ext on-disk format: the CRC-16 of the group
// descriptors (reflected polynomial 0xA001) and the CRC-32 of JBD commit
// blocks (polynomial 0x04C11DB7, most significant bit first, no final
// inversion).
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

uint16_t Crc16Update(uint16_t crc, const void* bytes, size_t length);
uint32_t Crc32BeUpdate(uint32_t crc, const void* bytes, size_t length);

}  // namespace resizer
