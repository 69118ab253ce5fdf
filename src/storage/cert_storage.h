// The client certificate as the connections see it: a cached copy fetched
// from the client's certificate storage, renewed when a gateway rejects it
// for a known reason, and confirmed when a gateway accepts the renewed one.
// A renewed certificate that is rejected again for the same reason before
// any confirmation ends the renewals, so a rejecting gateway cannot keep the
// client renewing for ever.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/mutex.h"
#include "storage/client.h"

namespace QStorage {

// "certificate expired", "certificate revoked", ... "unknown".
const char* RenewReasonText(uint32_t reason);

// A storage that holds one certificate and cannot renew it: Renew throws
// 0x4000E (kFileNotSupported) "The operation is not supported.".
std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    std::unique_ptr<Network::CertificateObject> certificate);

// Shared by a client's connections; every operation holds the mutex from
// start to end, the storage's own calls included.
class CertStorageAccessor {
 public:
  explicit CertStorageAccessor(std::unique_ptr<Client::CertificateStorage> storage);
  ~CertStorageAccessor();

  // The certificate for a new connection. Throws 0x203000F (kErrGetCertificate) "Failed to get
  // certificate" with the storage's error as cause.
  std::shared_ptr<Network::CertificateObject> Get();
  // A gateway rejected `used` for `reason` (shown by `error`). Returns when
  // the caller may try again with Get; throws 0x2030011 (kErrRenewedCertRejected) when the renewed
  // certificate was rejected again for the same reason, 0x2030010 (kErrRenewCertificate) when the
  // storage cannot renew. Does nothing when `used` is no longer current.
  void Renew(const std::shared_ptr<Network::CertificateObject>& used, RenewReason reason,
             const Common::Error& error);
  // A connection made with `certificate` succeeded after a renewal for `reason`.
  void Confirm(const std::shared_ptr<Network::CertificateObject>& certificate, RenewReason reason);

 private:
  std::unique_ptr<Client::CertificateStorage> storage_;
  Mutex mutex_;
  std::shared_ptr<Network::CertificateObject> current_;  // empty until fetched or after renewal
  uint32_t last_reason_ = 0;                             // reason of the last successful renewal
  bool confirmed_ = true;  // the current certificate was accepted since then
};

}  // namespace QStorage
