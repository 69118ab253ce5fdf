// Connection methods: how the system opens a TCP connection to a server.
// Given one address, or a host name and port, and a time-out, a method yields
// a connected interruptible stream socket or an error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "network/socket_address.h"
#include "network/stream_socket.h"

namespace Network {

class ConnectionEstablishmentMethod {
 public:
  // On success `out` holds the new socket (what it held before is destroyed)
  // and the result is empty.
  virtual Common::Error ConnectTo(const SocketAddress& address, int timeout_ms,
                                  std::unique_ptr<StreamSocket>& out) = 0;
  virtual Common::Error ConnectTo(const std::string& host, uint32_t port, uint32_t timeout_ms,
                                  std::unique_ptr<StreamSocket>& out) = 0;
  virtual ~ConnectionEstablishmentMethod() = default;
};

// Connects to the host's addresses in the order the name service gives them,
// each with the whole time-out (the lookup itself has none).
std::unique_ptr<ConnectionEstablishmentMethod> CreateDirectConnection();

// Resolves the host once, with the time-out, into a shuffled list of its
// addresses and stays with the first one while connections to it succeed;
// after a failure the next call resolves and shuffles again, and starts with
// another address than the one that failed when there is one. Its by-address
// ConnectTo throws its error instead of returning it.
std::unique_ptr<ConnectionEstablishmentMethod> CreateAttachingDirectConnection(
    uint32_t failure_limit);

}  // namespace Network
