// The three ReiserFS name hashes. Each reads the name's bytes as signed
// characters, as the format fixed them; all arithmetic is modulo 2^32.
#include "fs/reiserfs/reiserfs_hash.h"

namespace resizer::reiserfs {

namespace {

// A name byte as the signed character the hashes take, widened to 32 bits.
uint32_t Signed(uint8_t byte) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

// r5: stops at the first zero byte.
uint32_t R5(Common::ByteSpan name) {
  uint32_t a = 0;
  for (uint8_t byte : name) {
    if (byte == 0) break;
    const int32_t c = static_cast<int8_t>(byte);
    a += static_cast<uint32_t>(c) << 4;
    a += static_cast<uint32_t>(c >> 4);
    a *= 11;
  }
  return a;
}

// Powers of ten modulo 2^32.
uint32_t Pow10(uint64_t n) {
  uint32_t p = 1;
  for (uint64_t i = 0; i < n; ++i) p *= 10;
  return p;
}

// yura (rupasov): the name read as decimal digits from '0', padded with
// '0' to 40 characters, plus every position from there to 255.
uint32_t Yura(Common::ByteSpan name) {
  const uint64_t len = name.size();
  if (len == 0) return 0;
  uint32_t a = (Signed(name[0]) - 48) * Pow10(len - 1);
  uint64_t i = 1;
  for (; i < len; ++i) a += (Signed(name[i]) - 48) * Pow10(len - 1 - i);
  // The padding digits add '0' - 48 = 0.
  if (i < 40) i = 40;
  for (; i < 256; ++i) a += static_cast<uint32_t>(i);
  return a << 7;
}

constexpr uint32_t kTeaDelta = 0x9E3779B9;

// One Davies-Meyer step of TEA over the block (a, b, c, d).
void TeaCore(uint32_t* h0, uint32_t* h1, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
             int rounds) {
  uint32_t sum = 0, b0 = *h0, b1 = *h1;
  for (int n = 0; n < rounds; ++n) {
    sum += kTeaDelta;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  *h0 += b0;
  *h1 += b1;
}

// Four name bytes as a little-endian word of sign-extended characters.
uint32_t Word(const uint8_t* p) {
  return Signed(p[0]) | Signed(p[1]) << 8 | Signed(p[2]) << 16 | Signed(p[3]) << 24;
}

// tea: 16-byte blocks with 6 rounds, then the rest padded with the length,
// 10 rounds.
uint32_t Tea(Common::ByteSpan name) {
  uint32_t h0 = 0x9464A485, h1 = 0x542E1A94;
  const uint64_t total = name.size();
  uint32_t pad = static_cast<uint32_t>(total) | static_cast<uint32_t>(total) << 8;
  pad |= pad << 16;
  const uint8_t* p = name.data();
  uint64_t len = total;
  for (; len >= 16; len -= 16, p += 16)
    TeaCore(&h0, &h1, Word(p), Word(p + 4), Word(p + 8), Word(p + 12), 6);
  uint32_t w[4] = {pad, pad, pad, pad};
  const uint64_t whole = len / 4;  // words taken as they are
  for (uint64_t k = 0; k < whole && k < 3; ++k) w[k] = Word(p + 4 * k);
  // The bytes after the whole words shift into the next word after the pad.
  const uint64_t rest = whole < 3 ? whole : 3;
  for (uint64_t i = 4 * rest; i < len; ++i) w[rest] = (w[rest] << 8) | Signed(p[i]);
  TeaCore(&h0, &h1, w[0], w[1], w[2], w[3], 10);
  return h0 ^ h1;
}

}  // namespace

bool KnownHash(uint32_t code) {
  return code == kHashTea || code == kHashYura || code == kHashR5;
}

uint32_t NameHash(uint32_t code, Common::ByteSpan name) {
  switch (code) {
    case kHashTea:
      return Tea(name);
    case kHashYura:
      return Yura(name);
    default:
      return R5(name);
  }
}

uint32_t EntryHashBits(uint32_t code, Common::ByteSpan name) {
  const uint32_t bits = NameHash(code, name) & kEntryHashMask;
  return bits == 0 ? 128 : bits;
}

}  // namespace resizer::reiserfs
