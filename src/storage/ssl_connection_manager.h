// The connection manager's implementation, shared by its two sources: the
// pools and lending (connection_manager.cc) and the making of new
// connections with their handshake (connection_setup.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "network/connection_method.h"
#include "network/tls/certificate.h"
#include "network/tls/ssl_client.h"
#include "storage/cancellable_stream.h"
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
  uint64_t CancelGeneration() override;
  Common::Error CanceledSince(uint64_t generation) override;
  std::shared_ptr<NetworkStream> GetConnectionSince(bool stream, uint64_t generation,
                                                    bool spared = false) override;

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
  std::shared_ptr<NetworkStream> Lend(bool stream, uint64_t generation, bool spared);
  // Throws the cancel's error when one came after `generation`; mutex_ held.
  void ThrowIfCanceledLocked(uint64_t generation);
  // Enters a connection among the lent ones, which a cancel reaches, unless
  // a cancel came after `generation` (then throws its error).
  void Admit(NetworkStream* lent, const Certificate& certificate, uint64_t generation, bool spared);
  // Lets go of a lent connection; mutex_ held.
  void ReleaseLentLocked(NetworkStream* lent);
  // Puts a connection that was not closed back into the pool it came from.
  void Recycle(NetworkStream* lent, bool stream, const std::weak_ptr<Network::SSLClient>& tls,
               const Certificate& certificate);
  Certificate LentCertificate(NetworkStream* lent);

  // connection_setup.cc: a new TLS connection within the connect time-out,
  // renewing the certificate when the gateway rejects it for a known reason.
  // A cancel after `generation` ends it with the cancel's error.
  std::pair<TlsConnection, Certificate> MakeTransportSocket(uint64_t generation);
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
  Mutex mutex_;  // guards the fields after it but the constants and legacy_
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
  // The lent connections of spared requests, each with its lending's
  // number (a later lending may reuse the address).
  std::map<NetworkStream*, uint64_t> spared_;
  uint64_t lendings_ = 0;
  // Cancels so far and the last one's error.
  uint64_t cancel_generation_ = 0;
  Common::Error cancel_error_;
  // The TLS set-ups under way, which a cancel interrupts.
  std::set<std::shared_ptr<CancellerObj>> connecting_;
};

}  // namespace QStorage
