// The byte form of private keys (see key_data.h).
#include "network/tls/key_data.h"

#include <openssl/crypto.h>

#include "common/byte_order.h"

namespace Network {

// Keeps a private key as one buffer, an 8-byte little-endian key type followed by the DER, and
// wipes buffers before they are released or refilled. The getters return the parts, and Serialize
// returns the whole buffer.
void CleanseBytes(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

namespace {

class KeyDataImpl : public KeyData {
 public:
  KeyDataImpl(const std::vector<uint8_t>& der, uint64_t key_type) {
    // A DER of 3 bytes makes 11: the type in bytes 0 to 7, the key from byte 8.
    bytes_.resize(8 + der.size());
    Common::StoreLe64(bytes_.data(), key_type);
    std::copy(der.begin(), der.end(), bytes_.begin() + 8);
  }
  ~KeyDataImpl() override { CleanseBytes(bytes_); }

  bool GetKeyBytes(std::vector<uint8_t>& out) const override {
    CleanseBytes(out);
    if (bytes_.size() <= 8) return false;
    out.assign(bytes_.begin() + 8, bytes_.end());
    return true;
  }
  uint64_t GetKeyType() const override {
    uint64_t type = 0;
    Common::GetLe64(bytes_, 0, &type);
    return type;
  }
  void Serialize(std::vector<uint8_t>& out) const override {
    CleanseBytes(out);
    out = bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<KeyData> CreateKeyData(const std::vector<uint8_t>& der, uint64_t key_type) {
  // Callers must expect null for an empty key.
  if (der.empty()) return nullptr;
  return std::make_unique<KeyDataImpl>(der, key_type);
}

}  // namespace Network
