// The connection interfaces through which the layers of the storage client
// meet: the raw TLS connection, the connection as requests and sample streams
// use it (with an I/O deadline and cancellation), and the manager that lends
// connections to requests.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"

namespace QStorage {

// A lent connection as requests use it. One borrower at a time; `Cancel` and
// `Shutdown` may come from another thread while a Read or Write is blocked.
class NetworkStream {
 public:
  virtual ~NetworkStream() = default;
  // Makes blocked and following I/O fail with `reason`.
  virtual void Cancel(const Common::Error& reason) = 0;
  // Drops the connection so that it is not used again.
  virtual void Shutdown() = 0;
  // Arms an I/O deadline `ms` from now that fails I/O with `error`; 0 disarms.
  virtual void SetTimeout(uint64_t ms, const Common::Error& error) = 0;
  // Reads exactly `n` bytes or throws.
  virtual void Read(void* buffer, uint64_t n) = 0;
  // Writes all `n` bytes or throws.
  virtual void Write(const void* buffer, uint64_t n) = 0;
};

// The raw connection under a NetworkStream.
class SimpleNetworkStream {
 public:
  virtual ~SimpleNetworkStream() = default;
  // Interrupts the connection's blocked I/O.
  virtual void Cancel() = 0;
  // Drops the connection.
  virtual void Close() = 0;
  // Reads exactly `n` bytes or throws.
  virtual void Read(void* buffer, uint64_t n) = 0;
  // Writes all `n` bytes or throws.
  virtual void Write(const void* buffer, uint64_t n) = 0;
};

// Why the client certificate is renewed.
enum RenewReason : int {
  kRenewCertificateExpired = 0,
  kRenewCertificateRevoked = 1,
  kRenewAuthorityNotTrusted = 2,
  kRenewQuotaExceeded = 3,
};

// How long a cancel leaves the connection of a spared request (a lock
// request, whose grant must be learned to be released) before it cuts it
// too: a gateway's reply on its way arrives well within it, and a cancel
// still ends a stalled gateway's wait at once for every other request.
inline constexpr int64_t kSparedFromCancelMs = 1500;

// Lends connections to requests and keeps idle ones in pools.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // A lent connection for a stream request (`stream` true) or a short one;
  // it goes back to the manager with the borrower's last reference unless it
  // was shut down. Throws a Common::Error.
  virtual std::shared_ptr<NetworkStream> GetConnection(bool stream) = 0;
  // Renews the certificate with which the stream's connection was made and
  // shuts the stream down; renewal failures are thrown.
  virtual void RenewCertificate(const std::shared_ptr<NetworkStream>& stream, RenewReason reason,
                                const Common::Error& error) = 0;
  // A request on the stream succeeded after a renewal for `reason`.
  virtual void ConfirmCertificate(const std::shared_ptr<NetworkStream>& stream,
                                  RenewReason reason) = 0;
  // Ends the manager's connections; later lendings fail with `error`.
  virtual void Shutdown(const Common::Error& error) = 0;
  // Makes the requests that started before now fail with `error`, wherever
  // they are: the blocked and following I/O of the connections lent now, the
  // connections being made for them, and their later lendings (see
  // GetConnectionSince). Requests that start afterwards are not affected.
  virtual void CancelLent(const Common::Error& error) {}
  // The number of cancels so far; a request notes it when it starts.
  virtual uint64_t CancelGeneration() { return 0; }
  // The error of the last cancel when one came after `generation`, else empty.
  virtual Common::Error CanceledSince(uint64_t generation) { return Common::Error(); }
  // GetConnection for a request that started at cancel generation
  // `generation`: throws the cancel's error when a cancel came since then,
  // also one that comes while the connection is being made or greeted. A
  // `spared` request (one whose reply must be learned, as a lock's grant
  // is) keeps its lent connection through a cancel for a moment
  // (kSparedFromCancelMs), so that the reply on its way still arrives.
  virtual std::shared_ptr<NetworkStream> GetConnectionSince(bool stream, uint64_t generation,
                                                            bool spared = false) {
    return GetConnection(stream);
  }
};

}  // namespace QStorage
