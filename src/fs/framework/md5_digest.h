// MD5 over pieces, through OpenSSL's digest interface: the per-file digests
// of the processors' incremental hashes. A context that cannot be set up
// raises NotEnoughMemory through Handler.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace resizer {

class Md5Digest {
 public:
  Md5Digest();
  ~Md5Digest();
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;
  void Update(const void* bytes, size_t n);
  // A 32-bit value in little-endian order, as the on-disk tables hold it.
  void UpdateLe32(uint32_t v);
  // The digest of everything updated so far; the object is spent afterwards.
  void Final(uint8_t out[16]);

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace resizer
