// Where the storage gateway is and how TCP connections to it are made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/connection_method.h"

namespace QStorage {

struct ServerEndpoint {
  std::string address;  // host name or address of the gateway
  uint32_t port = 0;
  // The name the gateway's certificate must carry: the server name the user
  // gave, which a redirect does not change. Empty: `address`.
  std::string peerName;
  // Taken out by the client factory and handed to the connection manager.
  std::unique_ptr<Network::ConnectionEstablishmentMethod> connectionMethod;
};

}  // namespace QStorage
