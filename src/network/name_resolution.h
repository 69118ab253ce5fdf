// Name resolution: a host name and port into socket addresses (with a
// time-out on a pooled thread, so a hanging name service cannot hold up a
// connection attempt), and a socket address back into text.
//
// None of these raise an error: failure is the false result; callers turn it
// into their own errors.
#pragma once

#include <cstdint>

#include "network/socket_address.h"

namespace Network {

// Asks the system's name service; when it fails and `noNetBIOS` is false,
// falls back to the NetBIOS resolver (see netbios_resolver.h). Family
// AF_UNIX makes one sockaddr_un whose path is the host. True when `out` holds
// at least one address.
bool GetAddressList(AddressList& out, const char* host, int family, int socket_type, int protocol,
                    uint32_t port, bool noNetBIOS);

// GetAddressList (any family, stream sockets, NetBIOS allowed) run on a
// pooled thread; gives up after `timeout_ms`. A lookup that ends after the
// time-out has no effect on the caller.
bool ResolveWithTimeout(AddressList& out, uint32_t timeout_ms, const char* host, uint32_t port);

// The text of `address` in `buffer` (numeric unless `wantName`); false when it
// does not fit or cannot be converted.
bool AddressToString(const SocketAddress& address, char* buffer, uint32_t buffer_size,
                     bool wantName);

}  // namespace Network
