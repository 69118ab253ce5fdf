// The attaching connection method (see connection_method.h), declared here so
// that tests can give it a resolver of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "network/connection_method.h"
#include "network/socket_address.h"

namespace Network {

// Resolves `host` and `port` within the time-out, like ResolveWithTimeout.
using AddressResolver =
    std::function<bool(AddressList& out, uint32_t timeout_ms, const char* host, uint32_t port)>;

class AttachingDirectConnection : public ConnectionEstablishmentMethod {
 public:
  explicit AttachingDirectConnection(uint32_t failure_limit);
  AttachingDirectConnection(uint32_t failure_limit, AddressResolver resolver);

  // Throws 0x3043D when no connection is made.
  Common::Error ConnectTo(const SocketAddress& address, int timeout_ms,
                          std::unique_ptr<StreamSocket>& out) override;
  // Serialised by the object's mutex; the time-out counts from when the call
  // holds it and covers the name lookup and the connect.
  Common::Error ConnectTo(const std::string& host, uint32_t port, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& out) override;

 private:
  Common::Error ResolveAddresses(const std::string& host, uint32_t port, uint32_t timeout_ms);

  // Kept from the factory; a failure already makes the next call resolve and
  // shuffle again, so no count of failures is needed.
  [[maybe_unused]] uint32_t failure_limit_;
  AddressResolver resolver_;
  Mutex mutex_;
  std::string cached_host_;
  std::optional<uint32_t> cached_port_;  // none: the next call resolves
  std::deque<SocketAddress> addresses_;
  // The address of the last failed connection, put last by the next shuffle.
  std::optional<SocketAddress> failed_;
};

}  // namespace Network
