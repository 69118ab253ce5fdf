// SHA-0, the 1993 Secure Hash Standard: SHA-1 without the one-bit rotation
// in the message schedule. OpenSSL 3 no longer offers it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {

class Sha0 {
 public:
  static constexpr size_t kDigestLength = 20;

  Sha0() { Init(); }
  void Init();
  void Update(const void* data, size_t length);
  // Writes the 20-byte digest; the state must be re-initialised before reuse.
  void Final(unsigned char* digest);

 private:
  void Block(const unsigned char* block);

  uint32_t h_[5];
  uint64_t length_;  // bytes hashed so far
  unsigned char buffer_[64];
  size_t buffered_;
};

}  // namespace Crypto
