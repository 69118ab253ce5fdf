// Random bytes from the kernel (getrandom). `strict` asks for the blocking
// pool; a failure is reported, never papered over with a weak generator.
#pragma once

#include <cstddef>

namespace Common {

bool GetRandomBytes(void* buffer, size_t size, bool strict);

}  // namespace Common
