// The connection manager's implementation, shared by its two sources: the
// pools and lending (connection_manager.cc) and the making of new
// connections with their handshake (connection_setup.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "network/connection_method.h"
#include "network/tls/certificate.h"
#include "network/tls/ssl_client.h"
#include "storage/connection_manager.h"

namespace QStorage {

class SSLConnectionManager : public ConnectionManager,
                             public std::enable_shared_from_this<SSLConnectionManager> {
 public:
  using Certificate = std::shared_ptr<Network::CertificateObject>;
  using TlsConnection = std::shared_ptr<Network::SSLClient>;

  SSLConnectionManager(ServerEndpoint& endpoint, std::shared_ptr<CertStorageAccessor> certificates,
                       std::shared_ptr<Network::Storage::TaskManager> task_manager,
                       const Network::SSLSettings& tls, SettingsGetter settings,
                       std::shared_ptr<StatisticStorage> statistics,
                       std::vector<uint32_t> capabilities, CapabilityCheck check);

  std::shared_ptr<NetworkStream> GetConnection(bool stream) override;
  void RenewCertificate(const std::shared_ptr<NetworkStream>& stream, RenewReason reason,
                        const Common::Error& error) override;
  void ConfirmCertificate(const std::shared_ptr<NetworkStream>& stream,
                          RenewReason reason) override;
  void Shutdown(const Common::Error& error) override;
  void CancelLent(const Common::Error& error) override;

 private:
  struct IdleEntry {
    TlsConnection connection;
    Certificate certificate;
  };
  // Expiry time (monotonic milliseconds) -> idle connection; equal times
  // keep their order of insertion.
  using Pool = std::multimap<int64_t, IdleEntry>;
  struct Recycler;

  // One lending: a pooled connection or a new, greeted one.
  std::shared_ptr<NetworkStream> Lend(bool stream);
  // Puts a connection that was not closed back into the pool it came from.
  void Recycle(NetworkStream* lent, bool stream, const std::weak_ptr<Network::SSLClient>& tls,
               const Certificate& certificate);
  Certificate LentCertificate(NetworkStream* lent);

  // connection_setup.cc: a new TLS connection within the connect time-out,
  // renewing the certificate when the gateway rejects it for a known reason.
  std::pair<TlsConnection, Certificate> MakeTransportSocket();
  // Greets a new connection; throws 0x2030012 (kErrRedirected) on a redirect and 0x2030013
  // (kErrHandshake) when the gateway is refused or too old for the handshake.
  void DoHandshake(const std::shared_ptr<NetworkStream>& stream);
  void HandleRedirect(const HandshakeReply& reply);

  const std::shared_ptr<CertStorageAccessor> certificates_;
  const std::shared_ptr<Network::Storage::TaskManager> task_manager_;
  const Network::SSLSettings tls_;
  const SettingsGetter settings_;
  const std::shared_ptr<StatisticStorage> statistics_;
  const std::unique_ptr<Network::ConnectionEstablishmentMethod> method_;
  Mutex mutex_;  // guards the fields up to lent_
  std::string address_;
  uint32_t port_;
  const std::vector<uint32_t> capabilities_;
  const CapabilityCheck check_;
  // Set once a gateway proved too old for the handshake; never cleared.
  std::atomic<uint8_t> legacy_{0};
  Common::Error shutdown_error_;
  Pool stream_pool_;
  Pool short_pool_;
  std::map<NetworkStream*, Certificate> lent_;
};

}  // namespace QStorage
