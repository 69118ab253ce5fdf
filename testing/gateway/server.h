// The accept loop of the simulator: one thread per connection, each running
// the TLS set-up and then the request loop. Stops when the stop descriptor
// becomes readable; open connections are then interrupted and joined.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway.h"
#include "tls_server.h"

namespace GatewaySim {

class Server {
 public:
  Server(Gateway& gw, const TlsContext& tls, const Listener& listener)
      : gw_(gw), tls_(tls), listener_(listener) {}

  // Accepts connections until stop_fd is readable.
  void Run(int stop_fd);

 private:
  void Serve(uint64_t number, int fd);
  void ReapFinished();

  Gateway& gw_;
  const TlsContext& tls_;
  const Listener& listener_;
  std::mutex mutex_;
  std::map<uint64_t, Connection*> active_;  // guarded by mutex_
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;  // guarded by mutex_
  bool stopping_ = false;           // guarded by mutex_
};

}  // namespace GatewaySim
