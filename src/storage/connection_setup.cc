// Making a new connection to the gateway: TCP and TLS within the connect
// time-out, certificate renewal when the gateway rejects the certificate for
// a known reason, and the handshake with its redirects and the fallback for
// gateways that predate it.
#include <algorithm>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "file/file_error.h"
#include "network/tls/ssl_error.h"
#include "network/tls/tls_codes.h"
#include "storage/cancellable_stream.h"
#include "storage/fes_requests.h"
#include "storage/handshake_request.h"
#include "storage/protocol_error.h"
#include "storage/request_manager.h"
#include "storage/server_error.h"
#include "storage/ssl_connection_manager.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

// What the client calls itself in the handshake.
constexpr char kProductName[] = "Orvane";
// The handshake's request time-out, whatever the client's settings say.
constexpr uint32_t kHandshakeTimeoutMs = 300000;

// The alerts by which a gateway rejects a client certificate.
constexpr uint32_t kAlertCertificateRevoked = 44;
constexpr uint32_t kAlertCertificateExpired = 45;
constexpr uint32_t kAlertUnknownCa = 48;

// The renewal reason that a failed connection shows: the first OpenSSL
// record of the chain decides.
std::optional<RenewReason> NeedRenewCertificate(const Common::Error& error) {
  for (Common::Error e = error; !e.Empty(); e = e.Cause()) {
    if (e.Code() != Network::kErrTlsOpenSsl) continue;
    const uint64_t code = e.Record()->NumberParam("SSLErrorCode");
    STORAGE_TRACE("NeedRenewCertificate", "Found OpenSSL error: lib = %d, func = %d, reason = %d\n",
                  static_cast<int>((code >> 24) & 0xFF), static_cast<int>((code >> 12) & 0xFFF),
                  static_cast<int>(code & 0xFFF));
    switch (Network::ReceivedTlsAlert(*e.Record()).value_or(0)) {
      case kAlertCertificateExpired:
        return kRenewCertificateExpired;
      case kAlertCertificateRevoked:
        return kRenewCertificateRevoked;
      case kAlertUnknownCa:
        return kRenewAuthorityNotTrusted;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::pair<SSLConnectionManager::TlsConnection, SSLConnectionManager::Certificate>
SSLConnectionManager::MakeTransportSocket(uint64_t generation) {
  std::optional<RenewReason> renewed;  // the renewal that the last pass made
  for (;;) {
    {
      MutexHold hold(mutex_);
      ThrowIfCanceledLocked(generation);
    }
    Certificate certificate;
    try {
      Network::SSLSettings tls = tls_;
      certificate = certificates_->Get();
      tls.certificate = certificate;
      const uint32_t timeout_ms = settings_().connectTimeoutMs;
      const int64_t start = Common::MonotonicMs();
      std::string address;
      uint32_t port = 0;
      {
        MutexHold hold(mutex_);
        if (!shutdown_error_.Empty()) throw shutdown_error_;
        address = address_;
        port = port_;
      }
      STORAGE_TRACE("MakeTransportSocket", "Will now make TCP connection to '%s:%u'",
                    address.c_str(), port);
      std::unique_ptr<Network::StreamSocket> socket;
      Common::Error failed = method_->ConnectTo(address, port, timeout_ms, socket);
      if (!failed.Empty() || !socket) {
        STORAGE_TRACE("MakeTransportSocket", "Connection to '%s:%u' has failed.", address.c_str(),
                      port);
        if (failed.Empty()) failed = MakeFileError(kFileNetworkDisconnected, OV_PLACE("ConnectTo"));
        throw failed;
      }
      STORAGE_TRACE("MakeTransportSocket", "Connected to '%s:%u' successfully.", address.c_str(),
                    port);
      if (!socket->SetNoDelay(true))
        STORAGE_TRACE("MakeTransportSocket", "Failed to disable Nagle's algorithm");

      // TCP connect and TLS set-up together stay within the connect time-out:
      // what is left of it interrupts a TLS handshake that still runs.
      std::unique_ptr<ExternallyCancellableStreamWrapperImpl> wrapper =
          CreateExternallyCancellableStream(std::move(socket));
      std::shared_ptr<CancellerObj> canceller = wrapper->GetCanceller();
      // A cancel interrupts the TLS set-up too; one that came while the TCP
      // connection was made ends it here.
      {
        MutexHold hold(mutex_);
        ThrowIfCanceledLocked(generation);
        connecting_.insert(canceller);
      }
      struct ReleaseOnExit {
        SSLConnectionManager& manager;
        const std::shared_ptr<CancellerObj>& canceller;
        ~ReleaseOnExit() {
          canceller->Release();
          MutexHold hold(manager.mutex_);
          manager.connecting_.erase(canceller);
        }
      } release{*this, canceller};
      const int64_t remaining = std::max<int64_t>(0, start + timeout_ms - Common::MonotonicMs());
      task_manager_->ExecuteDelayed([canceller] { canceller->Cancel(); }, remaining, nullptr);
      TlsConnection connection = Network::CreateSSLClient(tls, std::move(wrapper));
      canceller->Release();

      if (renewed) certificates_->Confirm(certificate, *renewed);
      statistics_->CountConnection(Common::Error());
      return {std::move(connection), std::move(certificate)};
    } catch (const Common::Error& error) {
      statistics_->CountConnection(error);
      {
        // A set-up that a cancel interrupted fails with the cancel's error.
        MutexHold hold(mutex_);
        ThrowIfCanceledLocked(generation);
      }
      std::optional<RenewReason> reason = NeedRenewCertificate(error);
      if (!reason) throw;
      certificates_->Renew(certificate, *reason, error);
      renewed = reason;
    }
  }
}

void SSLConnectionManager::DoHandshake(const std::shared_ptr<NetworkStream>& stream) {
  if (legacy_.load() != 0) {
    HandshakeReply reply;
    reply.serverName = "Pre-v1.7 FES server";
    reply.majorVersion = 1;
    check_(reply);
    return;
  }
  auto request = FesClient::HandshakeRequest::Create(
      kProductName, 1, 0, 1, capabilities_, std::string(),
      [this](const HandshakeReply& reply) { HandleRedirect(reply); });
  const Common::Error result =
      ExecuteRequestInConnection(stream, *request, this, kHandshakeTimeoutMs);
  if (result.Empty()) return;
  if (result.Code() == kFileNotSupported) {
    STORAGE_TRACE("DoHandshake",
                  "Connected to an ancient gateway that does not support handshakes. Falling "
                  "back to the old protocol");
    legacy_.store(1);
    throw Common::Error(kErrHandshake,
                        "Server is too old to support handshakes. Retrying with the old protocol",
                        OV_PLACE("DoHandshake"));
  }
  Common::Error refused(kErrHandshake, "Server has sent an error in response to the handshake",
                        OV_PLACE("DoHandshake"));
  refused.SetCause(result);
  throw refused;
}

void SSLConnectionManager::HandleRedirect(const HandshakeReply& reply) {
  if (reply.redirectAddress.empty()) {
    check_(reply);
    return;
  }
  STORAGE_TRACE("HandleRedirect", "Redirected to %s", reply.redirectAddress.c_str());
  uint32_t current_port = 0;
  {
    MutexHold hold(mutex_);
    current_port = port_;
  }
  std::string host;
  uint32_t port = 0;
  FesClient::ParseRedirectAddress(reply.redirectAddress, current_port, host, port);
  {
    MutexHold hold(mutex_);
    address_ = std::move(host);
    port_ = port;
  }
  throw Common::Error(kErrRedirected, "Redirected", OV_PLACE("HandleRedirect"));
}

}  // namespace QStorage
