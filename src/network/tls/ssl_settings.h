// The settings of a TLS client and the user's judge of peer certificates.
//
// The storage client fills one record per client (policy Mutual, its client
// certificate, cipher mode DheRsaAes, the gateway's "host:port" as Server
// Name Indication); the factory copies what it needs for each connection.
//
// Peer verification in the client role always checks the server's chain
// against the system's trust store, plus the PEM file of CA certificates named
// by the environment variable QUANDOR_TLS_CA_FILE when it is set, and checks
// `peerName` (or, when it is empty, the host part of `host`: the text before a
// trailing ":port") against the certificate's names: a DNS name against its
// DNS names, an address literal against its IP addresses. A failure fails the handshake; a check
// callback can refuse a certificate that verified but cannot accept one that did not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/wstring.h"

namespace Network {

class CertificateObject;

enum class CertificatePolicy : int32_t {
  None = 0,        // no own certificate
  ClientOnly = 1,  // refused
  ServerOnly = 2,  // the server role presents a certificate
  Mutual = 3,      // every role presents a certificate
};

enum class CipherMode : int32_t {
  Default = 0,         // OpenSSL's default list
  AnonymousDH = 1,     // anonymous suites only: refused, as no suite stays
  AesNoAnonymous = 2,  // AES suites first
  DheRsaAes = 3,       // DHE-RSA AES suites first
};

// What the check callback is told about one certificate of the peer's chain.
struct CertificateCheckInfo {
  WString text;  // the verification context's text
  int32_t reserved = 0;
  int32_t verifyError = -1;  // OpenSSL's X509 verification code, -1 for none
  int32_t depth = 0;         // 0 for the peer's own certificate, else -1
  int32_t outcome = 1;       // 1 verified, 3 failed
};

// The user's judge of the peer's certificates, consulted while active.
class CheckCertificateCallback {
 public:
  virtual ~CheckCertificateCallback() = default;
  // Whether to accept `certificate`.
  virtual bool Check(const CertificateObject& certificate, const CertificateCheckInfo& info) = 0;
  virtual bool IsActive() { return false; }
};

struct SSLSettings {
  CertificatePolicy policy = CertificatePolicy::None;
  std::shared_ptr<CheckCertificateCallback> checkCallback;
  // A file-scheme URI naming the own certificate; used without `certificate`.
  WString certificatePath;
  // The own certificate with its private key.
  std::shared_ptr<CertificateObject> certificate;
  CipherMode cipherMode = CipherMode::Default;
  // Non-zero puts the AES-256 suite before the AES-128 suite.
  int32_t aes256First = 0;
  // Sent as Server Name Indication when not empty.
  std::string host;
  // The name the server's certificate must carry: the name the user gave for
  // the server, not the address it resolved to. Empty: the host part of
  // `host`; both empty: no name check.
  std::string peerName;
};

}  // namespace Network
