// Lending, pooling and returning connections; the manager's shutdown.
//
// Pool expiry runs on the monotonic clock.
#include "storage/connection_manager.h"

#include <exception>
#include <iterator>
#include <utility>

#include "common/clock.h"
#include "storage/protocol_error.h"
#include "storage/server_error.h"
#include "storage/ssl_connection_manager.h"
#include "storage/ssl_network_stream.h"
#include "storage/storage_trace.h"
#include "storage/stream_with_timeout.h"

namespace QStorage {

// The deleter of a lent connection: returns it to the manager when the
// borrower's last reference goes.
struct SSLConnectionManager::Recycler {
  std::shared_ptr<SSLConnectionManager> manager;
  std::shared_ptr<NetworkStream> stream;  // the stream with time-out that was lent
  bool stream_kind;
  std::weak_ptr<Network::SSLClient> tls;
  Certificate certificate;

  void operator()(NetworkStream* lent) {
    manager->Recycle(lent, stream_kind, tls, certificate);
    // Let go at once: the deleter itself may outlive this call while weak
    // references to the lent pointer remain. Dropping the stream cancels
    // its pending time-out checks.
    stream.reset();
    certificate.reset();
    manager.reset();
  }
};

SSLConnectionManager::SSLConnectionManager(
    ServerEndpoint& endpoint, std::shared_ptr<CertStorageAccessor> certificates,
    std::shared_ptr<Network::Storage::TaskManager> task_manager, const Network::SSLSettings& tls,
    SettingsGetter settings, std::shared_ptr<StatisticStorage> statistics,
    std::vector<uint32_t> capabilities, CapabilityCheck check)
    : certificates_(std::move(certificates)),
      task_manager_(std::move(task_manager)),
      tls_(tls),
      settings_(std::move(settings)),
      statistics_(std::move(statistics)),
      method_(std::move(endpoint.connectionMethod)),
      address_(endpoint.address),
      port_(endpoint.port),
      capabilities_(std::move(capabilities)),
      check_(std::move(check)) {}

std::shared_ptr<NetworkStream> SSLConnectionManager::GetConnection(bool stream) {
  return GetConnectionSince(stream, CancelGeneration());
}

std::shared_ptr<NetworkStream> SSLConnectionManager::GetConnectionSince(bool stream,
                                                                        uint64_t generation,
                                                                        bool spared) {
  try {
    return Lend(stream, generation, spared);
  } catch (const Common::Error& error) {
    // A redirect or a refused handshake gets one more lending.
    if (error.Code() != kErrRedirected && error.Code() != kErrHandshake) throw;
  }
  return Lend(stream, generation, spared);
}

std::shared_ptr<NetworkStream> SSLConnectionManager::Lend(bool stream, uint64_t generation,
                                                          bool spared) {
  const int64_t now = Common::MonotonicMs();
  std::vector<IdleEntry> dropped;  // closed after the mutex is let go
  IdleEntry taken;
  {
    MutexHold hold(mutex_);
    ThrowIfCanceledLocked(generation);
    Pool& pool = stream ? stream_pool_ : short_pool_;
    while (!pool.empty() && pool.begin()->first <= now) {
      dropped.push_back(std::move(pool.begin()->second));
      pool.erase(pool.begin());
    }
    const Settings settings = settings_();
    if (settings.maxIdleConnections != 0) {
      while (pool.size() > settings.maxIdleConnections) {
        dropped.push_back(std::move(pool.begin()->second));
        pool.erase(pool.begin());
      }
    }
    if (!pool.empty()) {
      // The latest expiry: the connection returned last.
      auto last = std::prev(pool.end());
      taken = std::move(last->second);
      pool.erase(last);
    }
  }
  dropped.clear();

  const bool fresh = !taken.connection;
  if (fresh) {
    auto made = MakeTransportSocket(generation);
    taken.connection = std::move(made.first);
    taken.certificate = std::move(made.second);
  }
  std::shared_ptr<NetworkStream> timed = CreateStreamWithTimeout(
      std::make_shared<SSLNetworkStream>(taken.connection), statistics_, task_manager_);
  // Lent from here on, the greeting included, so that a cancel reaches it.
  NetworkStream* lent = timed.get();
  Admit(lent, taken.certificate, generation, spared);
  if (fresh) {
    try {
      DoHandshake(timed);
    } catch (const Common::Error& error) {
      {
        MutexHold hold(mutex_);
        ReleaseLentLocked(lent);
        // The greeting that a cancel cut short fails with the cancel's error.
        ThrowIfCanceledLocked(generation);
      }
      throw;
    }
  }

  Recycler recycler{shared_from_this(), std::move(timed), stream, taken.connection,
                    taken.certificate};
  taken.connection.reset();
  return std::shared_ptr<NetworkStream>(lent, std::move(recycler));
}

void SSLConnectionManager::ThrowIfCanceledLocked(uint64_t generation) {
  if (cancel_generation_ != generation) throw cancel_error_;
}

void SSLConnectionManager::Admit(NetworkStream* lent, const Certificate& certificate,
                                 uint64_t generation, bool spared) {
  MutexHold hold(mutex_);
  ThrowIfCanceledLocked(generation);
  lent_[lent] = certificate;
  if (spared) spared_[lent] = ++lendings_;
}

void SSLConnectionManager::ReleaseLentLocked(NetworkStream* lent) {
  lent_.erase(lent);
  spared_.erase(lent);
}

void SSLConnectionManager::Recycle(NetworkStream* lent, bool stream,
                                   const std::weak_ptr<Network::SSLClient>& tls,
                                   const Certificate& certificate) {
  try {
    const int64_t now = Common::MonotonicMs();
    MutexHold hold(mutex_);
    ReleaseLentLocked(lent);
    // A closed stream's connection is gone: it is never pooled again.
    if (TlsConnection connection = tls.lock()) {
      const Settings settings = settings_();
      (stream ? stream_pool_ : short_pool_)
          .emplace(now + settings.poolIdleTimeMs, IdleEntry{std::move(connection), certificate});
    }
  } catch (const Common::Error& error) {
    STORAGE_TRACE("Recycle", "Unexpected: '%s'", ErrorText(error).c_str());
  } catch (const std::exception& failure) {
    STORAGE_TRACE("Recycle", "Unexpected std::exception: '%s'", failure.what());
  }
}

SSLConnectionManager::Certificate SSLConnectionManager::LentCertificate(NetworkStream* lent) {
  MutexHold hold(mutex_);
  auto found = lent_.find(lent);
  return found == lent_.end() ? Certificate() : found->second;
}

void SSLConnectionManager::RenewCertificate(const std::shared_ptr<NetworkStream>& stream,
                                            RenewReason reason, const Common::Error& error) {
  // A stream this manager did not lend has no certificate to renew; it is
  // still closed, as the caller means to drop its connection.
  if (Certificate certificate = LentCertificate(stream.get()))
    certificates_->Renew(certificate, reason, error);
  stream->Shutdown();
}

void SSLConnectionManager::ConfirmCertificate(const std::shared_ptr<NetworkStream>& stream,
                                              RenewReason reason) {
  if (Certificate certificate = LentCertificate(stream.get()))
    certificates_->Confirm(certificate, reason);
}

void SSLConnectionManager::Shutdown(const Common::Error& error) {
  try {
    STORAGE_TRACE("Shutdown", "Shutdown due to '%s'", ErrorText(error).c_str());
    Pool streams;
    Pool shorts;
    {
      MutexHold hold(mutex_);
      for (auto& entry : lent_) entry.first->Cancel(error);
      streams.swap(stream_pool_);
      shorts.swap(short_pool_);
      shutdown_error_ = error;
    }
    streams.clear();
    shorts.clear();
    task_manager_->ReleaseDelayed();
    STORAGE_TRACE("Shutdown", "Shutdown complete");
  } catch (const Common::Error& failure) {
    STORAGE_TRACE("Shutdown", "Shutdown: unexpected: '%s'", ErrorText(failure).c_str());
  } catch (const std::exception& failure) {
    STORAGE_TRACE("Shutdown", "Shutdown: unexpected std::exception: '%s'", failure.what());
  }
}

void SSLConnectionManager::CancelLent(const Common::Error& error) {
  MutexHold hold(mutex_);
  ++cancel_generation_;
  cancel_error_ = error;
  for (auto& entry : lent_) {
    auto spared = spared_.find(entry.first);
    if (spared == spared_.end()) {
      entry.first->Cancel(error);
      continue;
    }
    // A lock's grant on its way is learned, so that it can be released: the
    // connection is cut a moment later, unless its reply came by then.
    std::weak_ptr<SSLConnectionManager> weak = weak_from_this();
    NetworkStream* lent = entry.first;
    const uint64_t lending = spared->second;
    try {
      task_manager_->ExecuteDelayed(
          [weak, lent, lending, error] {
            if (std::shared_ptr<SSLConnectionManager> self = weak.lock()) {
              MutexHold later(self->mutex_);
              auto still = self->spared_.find(lent);
              if (still != self->spared_.end() && still->second == lending) lent->Cancel(error);
            }
          },
          kSparedFromCancelMs, nullptr);
    } catch (const Common::Error&) {
      lent->Cancel(error);
    }
  }
  for (const auto& canceller : connecting_) canceller->Cancel();
}

uint64_t SSLConnectionManager::CancelGeneration() {
  MutexHold hold(mutex_);
  return cancel_generation_;
}

Common::Error SSLConnectionManager::CanceledSince(uint64_t generation) {
  MutexHold hold(mutex_);
  return cancel_generation_ == generation ? Common::Error() : cancel_error_;
}

std::shared_ptr<ConnectionManager> CreateSSLConnectionManager(
    ServerEndpoint& endpoint, std::shared_ptr<CertStorageAccessor> certificates,
    std::shared_ptr<Network::Storage::TaskManager> task_manager, const Network::SSLSettings& tls,
    SettingsGetter settings, std::shared_ptr<StatisticStorage> statistics,
    std::vector<uint32_t> capabilities, CapabilityCheck check) {
  return std::make_shared<SSLConnectionManager>(
      endpoint, std::move(certificates), std::move(task_manager), tls, std::move(settings),
      std::move(statistics), std::move(capabilities), std::move(check));
}

}  // namespace QStorage
