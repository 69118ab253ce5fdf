// One resolved socket address and the list a name lookup yields.
//
// The address bytes hold any system socket address (sockaddr_in, sockaddr_in6,
// sockaddr_un); `length` says how many of them are valid.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <list>

namespace Network {

struct SocketAddress {
  // At most the first kMaxLength bytes are used.
  static constexpr uint32_t kMaxLength = 110;

  alignas(8) unsigned char address[112] = {};
  uint32_t length = 0;

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(address); }
  // The address family, or AF_UNSPEC when no address is held.
  int Family() const { return length >= sizeof(sa_family_t) ? Get()->sa_family : AF_UNSPEC; }
};

// Addresses in the order in which they were found.
using AddressList = std::list<SocketAddress>;

}  // namespace Network
