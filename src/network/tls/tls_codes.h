// Error codes of the TLS units (module 3), named once so the sites that raise
// them and the tests that look for them agree.
#pragma once

#include "common/error.h"

namespace Network {

enum : Common::ErrorCode {
  kErrTlsGeneric = 0x30002,         // BIO, session, time format and setup failures
  kErrTlsPemRead = 0x303E9,         // PEM read or missing URI
  kErrTlsFileBio = 0x303EB,         // no BIO over a file
  kErrTlsNoPrivateKey = 0x303F0,    // a certificate without private key
  kErrTlsCertPolicy = 0x303F3,      // certificate policy and missing certificate
  kErrTlsCertEncode = 0x303F5,      // certificate encoding
  kErrTlsCertDuplicate = 0x303F6,   // certificate duplication
  kErrTlsKeyType = 0x303FC,         // key type outside the table
  kErrTlsKeyEncode = 0x303FD,       // empty key encoding
  kErrTlsMissing = 0x30406,         // missing path, URI or directory; malformed URI
  kErrTlsVerifyTrace = 0x30408,     // trace code of the verification result
  kErrTlsOpenSsl = 0x30411,         // one OpenSSL error of a cause chain
  kErrTlsConnect = 0x30412,         // TLS connection set-up
  kErrTlsUseCertificate = 0x3041B,  // installing the own certificate
  kErrTlsUsePrivateKey = 0x3041C,   // installing the own private key
  kErrTlsKeyMismatch = 0x3041D,     // certificate and key do not belong together
};

}  // namespace Network
