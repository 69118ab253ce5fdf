// Adler-32 (RFC 1950): start value 1, sums modulo 65521.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

uint32_t Adler32(const void* data, size_t length, uint32_t previous);

}  // namespace Common
