// Fuzzes LZNT1 decompression: the first input byte chooses the unit size
// (8, 16, 32 or 64 KiB), the rest is the unit as stored, decoded both as it
// stands (shorter or longer than the unit) and through Decompress with the
// unit padded or cut to its size. Decoding must stay inside its buffers and
// fail only with a corrupt-data error; a unit made of stored chunks must
// decode to the bytes it stores.
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "fs/ntfs/lznt1.h"

using resizer::ntfs::Decompress;
using resizer::ntfs::LznT1Decode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t unit = 8192u << (data[0] & 3);
  const uint8_t* stored = data + 1;
  const size_t storedSize = size - 1;

  // Exactly sized buffers, so that the sanitizer sees any access outside them.
  std::vector<uint8_t> input(stored, stored + storedSize);
  std::vector<uint8_t> output(unit);
  LznT1Decode(output, input);

  std::vector<uint8_t> buffer(unit, 0);
  std::memcpy(buffer.data(), stored, std::min<size_t>(storedSize, unit));
  try {
    Decompress(buffer.data(), unit);
  } catch (const Common::Error& e) {
    if (e.Code() != 0x4000D) std::abort();
  }

  // The same bytes as stored chunks: header 0x3FFF, then 4096 bytes each.
  std::vector<uint8_t> plain(unit, 0);
  std::memcpy(plain.data(), stored, std::min<size_t>(storedSize, unit));
  std::vector<uint8_t> chunks;
  for (size_t at = 0; at + 4096 <= unit && chunks.size() + 4098 <= unit; at += 4096) {
    chunks.insert(chunks.end(), {0xFF, 0x3F});
    chunks.insert(chunks.end(), plain.begin() + static_cast<long>(at),
                  plain.begin() + static_cast<long>(at + 4096));
  }
  std::vector<uint8_t> again(unit);
  if (LznT1Decode(again, chunks) != nullptr) std::abort();
  const size_t kept = chunks.size() / 4098 * 4096;
  if (std::memcmp(again.data(), plain.data(), kept) != 0) std::abort();
  for (size_t k = kept; k < unit; ++k)
    if (again[k] != 0) std::abort();
  return 0;
}
