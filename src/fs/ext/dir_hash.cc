// Directory name hashes of the ext hashed index.
#include "fs/ext/dir_hash.h"

#include <algorithm>

#include "common/byte_order.h"

namespace resizer {

namespace {

uint32_t Rotl(uint32_t x, int s) {
  return x << s | x >> (32 - s);
}

// A name byte as the hash reads it: sign-extended unless unsigned.
uint32_t NameByte(const uint8_t* name, uint32_t i, bool unsignedBytes) {
  return unsignedBytes ? name[i] : static_cast<uint32_t>(static_cast<int32_t>(
                                       static_cast<int8_t>(name[i])));
}

uint32_t LegacyHash(const uint8_t* name, uint32_t length, bool unsignedBytes) {
  uint32_t h0 = 0x12A3FE2D, h1 = 0x37ABE8F9;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t h = h1 + (h0 ^ NameByte(name, i, unsignedBytes) * 7152373u);
    if ((h & 0x80000000u) != 0) h -= 0x7FFFFFFF;
    h1 = h0;
    h0 = h;
  }
  return h0 << 1;
}

// Up to `words` 32-bit words from the name's next bytes, four bytes a word
// (the first byte highest), padded with a pattern of the remaining length.
void NameWords(const uint8_t* name, uint32_t length, uint32_t* out, int words,
               bool unsignedBytes) {
  uint32_t pad = length | length << 8;
  pad |= pad << 16;
  uint32_t value = pad;
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(words) * 4);
  int left = words;
  for (uint32_t i = 0; i < n; ++i) {
    value = NameByte(name, i, unsignedBytes) + (value << 8);
    if (i % 4 == 3) {
      *out++ = value;
      value = pad;
      --left;
    }
  }
  if (--left >= 0) *out++ = value;
  while (--left >= 0) *out++ = pad;
}

// Three rounds of MD4 over eight words.
void HalfMd4(uint32_t buf[4], const uint32_t in[8]) {
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) + ((x ^ y) & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  constexpr uint32_t k2 = 013240474631u, k3 = 015666365641u;
  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  // Each step: the word order and shift of its round.
  static const int kOrder[3][8] = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
  static const int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  for (int round = 0; round < 3; ++round) {
    const uint32_t k = round == 0 ? 0 : round == 1 ? k2 : k3;
    for (int step = 0; step < 8; ++step) {
      const uint32_t x = in[kOrder[round][step]] + k;
      uint32_t* target = step % 4 == 0 ? &a : step % 4 == 1 ? &d : step % 4 == 2 ? &c : &b;
      // The other three in the rotation a, b, c, d -> d, a, b, c -> ...
      const uint32_t p = step % 4 == 0 ? b : step % 4 == 1 ? a : step % 4 == 2 ? d : c;
      const uint32_t q = step % 4 == 0 ? c : step % 4 == 1 ? b : step % 4 == 2 ? a : d;
      const uint32_t r = step % 4 == 0 ? d : step % 4 == 1 ? c : step % 4 == 2 ? b : a;
      const uint32_t mix = round == 0 ? f(p, q, r) : round == 1 ? g(p, q, r) : h(p, q, r);
      *target = Rotl(*target + mix + x, kShift[round][step % 4]);
    }
  }
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

// Sixteen rounds of TEA over four words.
void Tea(uint32_t buf[4], const uint32_t in[4]) {
  uint32_t sum = 0, b0 = buf[0], b1 = buf[1];
  for (int n = 0; n < 16; ++n) {
    sum += 0x9E3779B9u;
    b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
    b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
  }
  buf[0] += b0;
  buf[1] += b1;
}

}  // namespace

uint32_t DirNameHash(uint8_t version, const uint8_t seed[16], const uint8_t* name, uint32_t length) {
  uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  if (std::any_of(seed, seed + 16, [](uint8_t b) { return b != 0; }))
    for (int i = 0; i < 4; ++i) buf[i] = Common::LoadLe32(seed + 4 * i);
  const bool unsignedBytes = version >= kDirHashLegacyUnsigned && version <= kDirHashTeaUnsigned;
  uint32_t hash = 0;
  switch (version % 3) {
    case kDirHashHalfMd4:
      for (uint32_t at = 0; at < length; at += 32) {
        uint32_t in[8];
        NameWords(name + at, length - at, in, 8, unsignedBytes);
        HalfMd4(buf, in);
      }
      hash = buf[1];
      break;
    case kDirHashTea:
      for (uint32_t at = 0; at < length; at += 16) {
        uint32_t in[4];
        NameWords(name + at, length - at, in, 4, unsignedBytes);
        Tea(buf, in);
      }
      hash = buf[0];
      break;
    default:
      hash = LegacyHash(name, length, unsignedBytes);
  }
  if (version > kDirHashTeaUnsigned) hash = LegacyHash(name, length, false);
  return hash & ~1u;
}

}  // namespace resizer
