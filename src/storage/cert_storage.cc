// The client certificate's cache, renewal and confirmation.
#include "storage/cert_storage.h"

#include <string>
#include <utility>

#include "file/file_error.h"
#include "network/tls/certificate.h"
#include "storage/protocol_error.h"
#include "storage/server_error.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

class DummyCertificateStorage : public Client::CertificateStorage {
 public:
  explicit DummyCertificateStorage(std::unique_ptr<Network::CertificateObject> certificate)
      : certificate_(std::move(certificate)) {}

  std::unique_ptr<Network::CertificateObject> GetCertificate() override {
    if (!certificate_) throw MakeFileError(kFileNotFound, OV_PLACE("GetCertificate"));
    return certificate_->Clone();
  }
  void Renew(RenewReason) override { throw MakeFileError(kFileNotSupported, OV_PLACE("Renew")); }

 private:
  std::unique_ptr<Network::CertificateObject> certificate_;
};

}  // namespace

const char* RenewReasonText(uint32_t reason) {
  switch (reason) {
    case kRenewCertificateExpired:
      return "certificate expired";
    case kRenewCertificateRevoked:
      return "certificate revoked";
    case kRenewAuthorityNotTrusted:
      return "server doesn't trust our certificate (unknown ca)";
    case kRenewQuotaExceeded:
      return "certificate quota exceeded";
    default:
      return "unknown";
  }
}

std::unique_ptr<Client::CertificateStorage> MakeDummyCertificateStorage(
    std::unique_ptr<Network::CertificateObject> certificate) {
  return std::make_unique<DummyCertificateStorage>(std::move(certificate));
}

CertStorageAccessor::CertStorageAccessor(std::unique_ptr<Client::CertificateStorage> storage)
    : storage_(std::move(storage)) {}

CertStorageAccessor::~CertStorageAccessor() = default;

std::shared_ptr<Network::CertificateObject> CertStorageAccessor::Get() {
  MutexHold hold(mutex_);
  if (!current_) {
    try {
      std::unique_ptr<Network::CertificateObject> fetched = storage_->GetCertificate();
      if (!fetched) throw MakeFileError(kFileNotFound, OV_PLACE("Get"));
      current_ = std::move(fetched);
    } catch (const Common::Error& cause) {
      Common::Error error(kErrGetCertificate, "Failed to get certificate", OV_PLACE("Get"));
      error.SetCause(cause);
      throw error;
    }
  }
  return current_;
}

void CertStorageAccessor::Renew(const std::shared_ptr<Network::CertificateObject>& used,
                                RenewReason reason, const Common::Error& error) {
  MutexHold hold(mutex_);
  if (!used || used != current_) return;
  const uint32_t why = static_cast<uint32_t>(reason);
  if (!confirmed_ && why == last_reason_) {
    confirmed_ = true;
    current_.reset();
    Common::Error rejected(kErrRenewedCertRejected, "Server rejects renewed certificate",
                           OV_PLACE("Renew"));
    rejected.SetCause(error);
    throw rejected;
  }
  STORAGE_TRACE("Renew", "Requesting to renew certificate due to '%s' reason, original error is %s",
                RenewReasonText(why), ErrorText(error).c_str());
  try {
    storage_->Renew(reason);
  } catch (const Common::Error& cause) {
    const std::string text =
        std::string("Failed to renew certificate, reason is \"") + RenewReasonText(why) + "\"";
    Common::Error failed(kErrRenewCertificate, text.c_str(), OV_PLACE("Renew"));
    failed.SetCause(cause);
    throw failed;
  }
  last_reason_ = why;
  confirmed_ = false;
  current_.reset();
}

void CertStorageAccessor::Confirm(const std::shared_ptr<Network::CertificateObject>& certificate,
                                  RenewReason reason) {
  MutexHold hold(mutex_);
  if (certificate && certificate == current_ && static_cast<uint32_t>(reason) == last_reason_)
    confirmed_ = true;
}

}  // namespace QStorage
