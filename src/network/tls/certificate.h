// X.509 certificates in the program's own objects: one certificate with its
// optional private key, the chain it came with and the URI it was loaded from,
// and a cursor over several certificates.
//
// The storage client builds its client certificate with
// CreateCertificateFromDer; the TLS client reads the DER, key and chain back
// out of it, and its verification callback wraps each peer certificate in one.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/wstring.h"
#include "network/tls/key_data.h"

namespace Network {

class Uri;

// A cursor over objects; Current is null once it has moved past the end.
template <class T>
class CertIterator {
 public:
  virtual void Next() = 0;
  virtual bool IsValid() const = 0;
  virtual T* Current() = 0;
  virtual const T* Current() const = 0;
  virtual ~CertIterator() = default;
};

// The encodings of CertificateObject::GetCertificate.
enum CertificateFormat : int {
  kCertificateDer = 0,
  kCertificatePem = 1,  // the certificate block, then an unencrypted key block when held
};

class CertificateObject {
 public:
  virtual ~CertificateObject() = default;
  // A copy with the certificate, its key and URI; verified, with no chain.
  virtual std::unique_ptr<CertificateObject> Clone() const = 0;
  // The subject in OpenSSL's one-line form, "/C=../CN=..".
  virtual WString GetName() const = 0;
  // True when the verification error is 0.
  virtual bool IsVerified() const = 0;
  virtual bool IsSelfSigned() const = 0;
  // True when verification found it not yet valid or expired.
  virtual bool IsTimeInvalid() const = 0;
  virtual bool HasKey() const = 0;
  // The private key's byte form; throws 0x303F0 (kErrTlsNoPrivateKey) when none is held. The
  // caller holds key material: it goes only where the caller sends it.
  virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
  // "file:///" + the URI's path + "#" + the SHA-1 thumbprint in upper-case
  // hexadecimal; throws 0x30406 (kErrTlsMissing) without a URI.
  virtual WString Path() const = 0;
  // The certificate in `format` (CertificateFormat).
  virtual void GetCertificate(std::vector<uint8_t>& out, int format) const = 0;
  // Issuer and subject in the one-line form, at most 255 characters.
  virtual WString GetIssuer() const = 0;
  virtual WString GetSubject() const = 0;
  // Not-before and not-after in milliseconds since 1970 UTC.
  virtual void GetValidity(int64_t& not_before, int64_t& not_after) const = 0;
  // The SHA-1 digest of the DER (20 bytes).
  virtual void GetThumbprint(std::vector<uint8_t>& out) const = 0;
  // Each extension's short name and the octets of its value after the inner
  // tag and length byte (up to the first zero byte); false when there is none.
  virtual bool GetExtensions(std::vector<std::pair<std::string, std::string>>& out) const = 0;
  // A cursor over copies of the chain certificates.
  virtual std::unique_ptr<CertIterator<CertificateObject>> GetChain() const = 0;
  // Appends one DER certificate to the chain.
  virtual void AddChainCertificate(const std::vector<uint8_t>& der) = 0;
};

// The certificate in DER and the key from `key` (which must hold one). Throws
// 0x30411 (kErrTlsOpenSsl) "CertDeserializer: failed restore certificate from DER data!" or
// "KeyDeserializer: failed restore private key from DER data!".
std::unique_ptr<CertificateObject> CreateCertificateFromDer(const std::vector<uint8_t>& der,
                                                            const KeyData& key);

// An object that takes over `certificate` and `key` (may be null), keeps a copy
// of `uri` when given and records the verification error. With `connection`,
// copies of the peer's certificate chain become its chain.
std::unique_ptr<CertificateObject> CreateCertificateObject(X509* certificate, EVP_PKEY* key,
                                                           const Uri* uri, int verify_error,
                                                           SSL* connection = nullptr);

// A cursor over `objects`, standing on the first.
std::unique_ptr<CertIterator<CertificateObject>> CreateCertIterator(
    std::vector<std::unique_ptr<CertificateObject>> objects);

// An ASN.1 UTCTime or GeneralizedTime as milliseconds since 1970 UTC; throws
// 0x30002 (kErrTlsGeneric) for another type or a malformed text.
int64_t ConvertTime(const ASN1_TIME* time);

}  // namespace Network
