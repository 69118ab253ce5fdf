// SHA-0 compression and padding (big-endian words, 80 rounds).
#include "file/sha0.h"

#include <string.h>

#include "common/byte_order.h"

namespace Crypto {
namespace {

// Computes a SHA-0 digest over data that may arrive in pieces. Init starts a message, Update
// compresses each full 64-byte block and keeps the remainder in buffer_, and Final pads and writes
// 20 bytes. Final sends its padding through Update and so alters the state; Init must run before
// the next message.
inline uint32_t Rotl(uint32_t x, int n) {
  // `n` must be 1 to 31, since a shift by 32 is undefined.
  return (x << n) | (x >> (32 - n));
}

}  // namespace

void Sha0::Init() {
  h_[0] = 0x67452301;
  h_[1] = 0xEFCDAB89;
  h_[2] = 0x98BADCFE;
  h_[3] = 0x10325476;
  h_[4] = 0xC3D2E1F0;
  length_ = 0;
  buffered_ = 0;
}

void Sha0::Block(const unsigned char* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = Common::LoadBe32(block + 4 * t);
  // The one difference from SHA-1: no rotation here.
  for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha0::Update(const void* data, size_t length) {
  if (length == 0) return;
  auto* p = static_cast<const unsigned char*>(data);
  length_ += length;
  if (buffered_ > 0) {
    // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 are buffered afterwards.
    size_t take = length < 64 - buffered_ ? length : 64 - buffered_;
    memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < 64) return;
    Block(buffer_);
    buffered_ = 0;
  }
  for (; length >= 64; p += 64, length -= 64) Block(p);
  if (length > 0) {
    memcpy(buffer_, p, length);
    buffered_ = length;
  }
}

void Sha0::Final(unsigned char* digest) {
  // Taken before the padding, because Update adds the padding to length_ too.
  uint64_t bits = length_ * 8;
  static const unsigned char kPad[64] = {0x80};
  // Fills up to 56 bytes modulo 64, leaving 8 for the length: 10 buffered bytes get 46, while 60
  // get 60 and spill into another block.
  size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  Update(kPad, pad);
  unsigned char tail[8];
  Common::StoreBe64(tail, bits);
  Update(tail, 8);
  for (int i = 0; i < 5; ++i) Common::StoreBe32(digest + 4 * i, h_[i]);
}

}  // namespace Crypto
