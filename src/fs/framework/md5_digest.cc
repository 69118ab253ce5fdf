// MD5 through OpenSSL's digest interface.
#include "fs/framework/md5_digest.h"

#include <openssl/evp.h>

#include "common/byte_order.h"
#include "fs/framework/fs_errors.h"

namespace resizer {

// Computes an MD5 digest piecewise in one OpenSSL context: the constructor prepares it, each
// Update feeds it, Final closes it and the destructor frees it. UpdateLe32 fixes the byte order,
// so the host's does not matter.
Md5Digest::Md5Digest() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) Handler();
}

Md5Digest::~Md5Digest() {
  EVP_MD_CTX_free(ctx_);
}

void Md5Digest::Update(const void* bytes, size_t n) {
  EVP_DigestUpdate(ctx_, bytes, n);
}

void Md5Digest::UpdateLe32(uint32_t v) {
  uint8_t b[4];
  Common::StoreLe32(b, v);
  Update(b, 4);
}

void Md5Digest::Final(uint8_t out[16]) {
  unsigned int n = 16;
  EVP_DigestFinal_ex(ctx_, out, &n);
}

}  // namespace resizer
