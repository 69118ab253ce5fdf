// LZNT1 decompression of NTFS compression units (see lznt1.h).
#include "fs/ntfs/lznt1.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "fs/framework/fs_errors.h"

namespace resizer::ntfs {

namespace {

constexpr size_t kChunkOutput = 4096;
constexpr uint16_t kCompressedChunk = 0x8000;
constexpr uint16_t kChunkLengthMask = 0x0FFF;

// Repeats `length` bytes from `displacement` bytes back; the source may
// overlap what is being written, which repeats a shorter pattern.
void CopyBack(uint8_t* to, size_t displacement, size_t length) {
  if (displacement == 1) {
    std::memset(to, to[-1], length);
    return;
  }
  while (length > 0) {
    const size_t n = std::min(length, displacement);
    std::memcpy(to, to - displacement, n);
    to += n;
    length -= n;
  }
}

// Expands the data of one compressed chunk into `out`; *produced is how many
// bytes it gave (the chunk's data may end before its output is full).
const char* DecodeChunk(uint8_t* out, size_t outSize, const uint8_t* in, size_t inSize,
                        size_t* produced) {
  size_t p = 0;
  size_t i = 0;
  while (i < inSize && p < outSize) {
    const uint8_t flags = in[i++];
    if (flags == 0 && inSize - i >= 8 && outSize - p >= 8) {
      std::memcpy(out + p, in + i, 8);
      p += 8;
      i += 8;
      continue;
    }
    for (unsigned bit = 0; bit < 8 && i < inSize && p < outSize; ++bit) {
      if ((flags >> bit & 1) == 0) {
        out[p++] = in[i++];
        continue;
      }
      if (inSize - i < 2) return "back-reference cut off by the end of its chunk";
      const uint16_t value = Common::LoadLe16(in + i);
      i += 2;
      // The further into the chunk, the more bits the displacement takes:
      // 12 length bits up to position 16, one fewer per doubling after it.
      const unsigned bits = p <= 16 ? 12u : 16u - static_cast<unsigned>(std::bit_width(p - 1));
      const size_t displacement = (value >> bits) + size_t{1};
      if (displacement > p) return "back-reference before the start of its chunk";
      const size_t length = std::min<size_t>((value & ((1u << bits) - 1)) + size_t{3}, outSize - p);
      CopyBack(out + p, displacement, length);
      p += length;
    }
  }
  *produced = p;
  return nullptr;
}

}  // namespace

const char* LznT1Decode(std::span<uint8_t> output, std::span<const uint8_t> input) {
  size_t o = 0;
  size_t i = 0;
  while (o < output.size() && input.size() - i >= 3) {
    const uint16_t header = Common::LoadLe16(input.data() + i);
    if (header == 0) break;  // the end of the compressed data
    i += 2;
    const size_t dataBytes = (header & kChunkLengthMask) + size_t{1};
    if (dataBytes > input.size() - i) return "chunk runs past the end of the unit";
    const size_t chunkOutput = std::min(kChunkOutput, output.size() - o);
    size_t produced = 0;
    if ((header & kCompressedChunk) == 0) {
      if (dataBytes != kChunkOutput) return "stored chunk of a length other than 4096 bytes";
      produced = chunkOutput;
      std::memcpy(output.data() + o, input.data() + i, produced);
    } else if (const char* failed = DecodeChunk(output.data() + o, chunkOutput, input.data() + i,
                                                dataBytes, &produced)) {
      return failed;
    }
    std::memset(output.data() + o + produced, 0, chunkOutput - produced);
    o += chunkOutput;
    i += dataBytes;
  }
  std::memset(output.data() + o, 0, output.size() - o);
  return nullptr;
}

void Decompress(uint8_t* buffer, uint32_t size) {
  if (size < 8192 || size > 65536 || !std::has_single_bit(size))
    ThrowInternal("Internal error: invalid size to decompress", OV_PLACE("Decompress"));
  std::vector<uint8_t> plain(size);
  if (const char* failed = LznT1Decode(plain, {buffer, size}))
    throw MakeCorruptedError(OV_PLACE("Decompress"), failed);
  std::memcpy(buffer, plain.data(), size);
}

}  // namespace resizer::ntfs
