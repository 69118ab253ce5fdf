// A private key in the program's portable byte form: the key type as an
// unsigned 64-bit little-endian number (see KeyType in ssl_utils.h), then the
// key's DER. The bytes are wiped when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Network {

class KeyData {
 public:
  // The key's DER (everything after the type); false when there is none.
  virtual bool GetKeyBytes(std::vector<uint8_t>& out) const = 0;
  virtual uint64_t GetKeyType() const = 0;
  // The whole byte form.
  virtual void Serialize(std::vector<uint8_t>& out) const = 0;
  virtual ~KeyData() = default;
};

// Key data over a key's DER and its type; null for empty bytes.
std::unique_ptr<KeyData> CreateKeyData(const std::vector<uint8_t>& der, uint64_t key_type);

// Wipes `bytes` before clearing it; for every buffer that held a private key.
void CleanseBytes(std::vector<uint8_t>& bytes);

}  // namespace Network
