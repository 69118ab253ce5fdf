// The storage client: the one object through which the rest of the program
// uses an account of the online backup storage service. It owns what every
// remote directory and file of the account shares (settings, counters, the
// lock journal, the task manager, the capability checks on the gateways and
// the connection manager with its TLS settings) and opens the account's
// storage root as a directory of the file-object layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "network/task_manager.h"
#include "network/tls/ssl_settings.h"
#include "storage/client_settings.h"
#include "storage/network_stream.h"
#include "storage/server_endpoint.h"
#include "storage/statistics.h"

class i_dir;
class rio_dir;

namespace Network {
class CertificateObject;
}

namespace QStorage {

class Client {
 public:
  // Where the client certificate comes from.
  class CertificateStorage {
   public:
    // A new copy of the current client certificate with its private key.
    virtual std::unique_ptr<Network::CertificateObject> GetCertificate() = 0;
    // Obtains a new certificate for `reason`; throws Common::Error when it cannot.
    virtual void Renew(RenewReason reason) = 0;
    virtual ~CertificateStorage() = default;
  };

  // Every operation may be called from any thread.
  virtual Settings GetSettings() = 0;
  // Applies to requests, pool lendings and files started afterwards.
  virtual void SetSettings(const Settings& settings) = 0;
  // The counters since the last call; they are reset.
  virtual Statistics TakeStatistics() = 0;
  // Requests waiting for a retry now.
  virtual uint32_t GetRetryingRequestCount() = 0;
  // The account's storage root as a directory.
  virtual std::unique_ptr<rio_dir> OpenRoot() = 0;
  // Ends the client's connections; new ones fail with `reason` afterwards.
  virtual void Shutdown(const Common::Error& reason) = 0;
  // Makes the requests in flight now fail with `reason` at once, wherever
  // they are: queued, waiting for or making a connection, greeting the
  // gateway, sending or waiting for the reply. Later requests go on as usual.
  virtual void CancelRequests(const Common::Error& reason) = 0;
  // Does not shut down: parts still in use by directories and files live on.
  virtual ~Client() = default;
};

// Makes a client for the gateway of `endpoint` (whose connection method it
// takes), the identity `info` read from the client certificate, the store of
// that certificate and the settings. The lock journal is kept in
// `journal_dir` when one is given (a directory it can write in, else
// 0x4000E (kFileNotSupported)); without `task_manager` the client makes its own (four workers
// and a timer). Throws 0x4000E (kFileNotSupported) "The operation is not supported." for a brand
// that is not a number from 1 to 9999.
std::shared_ptr<Client> Make(ServerEndpoint& endpoint, const ClientInfo& info,
                             std::unique_ptr<Client::CertificateStorage> certificates,
                             const Settings& settings, std::unique_ptr<i_dir> journal_dir,
                             std::shared_ptr<Network::Storage::TaskManager> task_manager);

// The TLS settings that a client hands its connection manager: a client
// certificate (taken from the certificate storage for each connection),
// DHE-RSA AES suites first, "address:port" as the server name indication,
// and the gateway's certificate verified against `peer_name` (`address` when
// empty).
Network::SSLSettings MakeTlsSettings(const std::string& address, uint32_t port,
                                     const std::string& peer_name = std::string());

}  // namespace QStorage
