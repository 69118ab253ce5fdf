// MD5 over pieces, through OpenSSL's digest interface: the per-file digests
// of the processors' incremental hashes. A context that cannot be set up
// raises NotEnoughMemory through Handler.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) Handler();
  }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void UpdateLe32(uint32_t v) {
    uint8_t b[4];
    Common::StoreLe32(b, v);
    Update(b, 4);
  }
  void Final(uint8_t out[16]) {
    unsigned int n = 16;
    EVP_DigestFinal_ex(ctx_, out, &n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace resizer
