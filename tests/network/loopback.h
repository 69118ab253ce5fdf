// Loopback listeners and connected pairs for the network tests (127.0.0.1 and
// ::1 only). Descriptors are plain ints owned by the small RAII holders here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "network/socket_address.h"

namespace testing_network {

// Closes the descriptor it holds.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ != -1) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline bool IsV6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

// The socket address of `ip` (numeric) and `port`.
inline Network::SocketAddress MakeAddress(const std::string& ip, uint16_t port) {
  Network::SocketAddress a;
  if (IsV6(ip)) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
    memcpy(a.address, &in6, sizeof(in6));
    a.length = sizeof(in6);
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    memcpy(a.address, &in, sizeof(in));
    a.length = sizeof(in);
  }
  return a;
}

inline uint16_t PortOf(const Network::SocketAddress& a) {
  if (a.Family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(a.address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(a.address)->sin_port);
}

// A listening socket on `ip`; port 0 picks a free one. fd is -1 when the
// address cannot be bound (no IPv6 here).
struct Listener {
  Fd fd;
  uint16_t port = 0;
  Network::SocketAddress address;

  Listener(const std::string& ip, int backlog = 16, uint16_t wanted_port = 0) {
    int family = IsV6(ip) ? AF_INET6 : AF_INET;
    Fd s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() == -1) return;
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    Network::SocketAddress want = MakeAddress(ip, wanted_port);
    if (bind(s.get(), want.Get(), want.length) != 0 || listen(s.get(), backlog) != 0) return;
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    memcpy(address.address, &bound, length);
    address.length = length;
    port = PortOf(address);
    fd = std::move(s);
  }
  bool ok() const { return fd.get() != -1; }
  Fd Accept() const { return Fd(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A port on `ip` where nothing listens (bound, then released).
inline uint16_t RefusedPort(const std::string& ip) {
  int family = IsV6(ip) ? AF_INET6 : AF_INET;
  Fd s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Network::SocketAddress want = MakeAddress(ip, 0);
  bind(s.get(), want.Get(), want.length);
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  Network::SocketAddress a;
  memcpy(a.address, &bound, length);
  a.length = length;
  return PortOf(a);
}

// A listener that answers no connection: its backlog is filled, so the
// kernel drops further connection requests and a connect waits in vain.
struct SilentListener {
  Listener listener;
  Fd queued[4];
  explicit SilentListener(const std::string& ip) : listener(ip, 0) {
    if (!listener.ok()) return;
    for (Fd& q : queued) {
      q = Fd(socket(IsV6(ip) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(q.get(), listener.address.Get(), listener.address.length);
    }
    usleep(50 * 1000);  // let the handshakes that fit into the backlog finish
  }
};

// The two ends of a TCP connection over `ip`: {client, server}.
inline std::pair<Fd, Fd> ConnectedPair(const std::string& ip = "127.0.0.1") {
  Listener l(ip);
  Fd client(socket(IsV6(ip) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client.get(), l.address.Get(), l.address.length) != 0) return {};
  Fd server = l.Accept();
  return {std::move(client), std::move(server)};
}

// The numeric text of the peer of a connected descriptor.
inline std::string PeerText(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof(text));
  else
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
  return text;
}

}  // namespace testing_network
