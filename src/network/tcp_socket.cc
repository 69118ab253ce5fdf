// The plain TCP socket: timed connect and single-call transfers.
#include "network/tcp_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/clock.h"
#include "network/name_resolution.h"
#include "network/socket_options.h"

namespace Network {
namespace {

// Waits until a non-blocking connect has ended and tells whether it made a
// connection. A refused connect reports POLLOUT too (with POLLERR), so the
// outcome is read from SO_ERROR. A signal does not cut the wait short: poll
// is resumed with the time that is left.
bool WaitConnected(int descriptor, int timeout_ms) {
  const int64_t deadline = Common::MonotonicMs() + timeout_ms;
  for (;;) {
    // Zero and negative values reach poll unchanged, so -1 waits without limit. A positive time
    // shrinks with each round: of 500 ms, a signal after 200 leaves 300, and past the deadline
    // poll only looks once.
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      int64_t left = deadline - Common::MonotonicMs();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd entry{descriptor, POLLOUT, 0};
    int result = poll(&entry, 1, wait_ms);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0 || (entry.revents & POLLOUT) == 0) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
  }
}

}  // namespace

TCPSocket::TCPSocket(const SocketAddress& address, int timeout_ms) {
  if (address.length != 0) Connect(address, timeout_ms);
}

TCPSocket::TCPSocket(const char* host, uint32_t port, int timeout_ms) {
  AddressList addresses;
  // A failed lookup or connect shows only in the descriptor, which is then -1. Each address gets
  // the full `timeout_ms`, so three silent hosts at 1000 ms can take about 3 seconds, and the
  // lookup itself is not timed.
  if (!GetAddressList(addresses, host, AF_UNSPEC, SOCK_STREAM, 0, port, false)) return;
  for (const SocketAddress& address : addresses)
    if (Connect(address, timeout_ms)) return;
}

TCPSocket::~TCPSocket() {
  // ~Socket can no longer reach this class's Close, so the shutdown has to happen here; ~Socket
  // then finds the descriptor at -1 and does nothing.
  TCPSocket::Close();
}

void TCPSocket::Close() {
  Shutdown();
  Socket::Close();
}

bool TCPSocket::Connect(const SocketAddress& address, int timeout_ms) {
  if (address.length == 0 || address.length > SocketAddress::kMaxLength) return false;
  Socket::Close();
  descriptor_ = OpenSocket(address.Family(), SOCK_STREAM, 0);
  if (descriptor_ == -1) return false;

  if (timeout_ms == 0) {
    // A blocking connect that a signal interrupts goes on in the background.
    if (connect(descriptor_, address.Get(), address.length) == 0) return true;
    if (errno == EINTR && WaitConnected(descriptor_, -1)) return true;
    Socket::Close();
    return false;
  }

  bool made = false;
  if (SetNonBlocking(true)) {
    if (connect(descriptor_, address.Get(), address.length) == 0)
      made = true;
    else if (errno == EINPROGRESS)
      made = WaitConnected(descriptor_, timeout_ms);
  }
  // Send and Receive do not wait for readiness themselves and need a blocking descriptor, so a
  // connection that cannot be switched back is given up.
  if (made && SetNonBlocking(false)) return true;
  Socket::Close();
  return false;
}

bool TCPSocket::SetNoDelay(bool on) {
  return SetNoDelayOption(descriptor_, on);
}

bool TCPSocket::SetKeepAlive() {
  return descriptor_ != -1 && SetKeepAliveOption(descriptor_);
}

bool TCPSocket::Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
                     size_t len3) {
  if (descriptor_ == -1) return false;
  iovec iov[3];
  size_t total = 0;
  bool ok = true;
  size_t count = GatherBuffers(iov, b1, len1, b2, len2, b3, len3, total, ok);
  if (!ok) return false;
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a send on a connection the peer has closed fail with EPIPE; otherwise
    // SIGPIPE would by default end the process.
    sent = sendmsg(descriptor_, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // A partial send counts as failure and the rest is not retried, so after false the peer may
  // still have received the first part.
  return sent >= 0 && static_cast<size_t>(sent) == total;
}

uint64_t TCPSocket::Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) {
  if (descriptor_ == -1) return 0;
  iovec iov[3];
  size_t total = 0;
  bool ok = true;
  size_t count = GatherBuffers(iov, b1, len1, b2, len2, nullptr, 0, total, ok);
  if (!ok || total == 0) return 0;
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  ssize_t received;
  do {
    received = recvmsg(descriptor_, &message, noWaitAll ? 0 : MSG_WAITALL);
  } while (received < 0 && errno == EINTR);
  // End of stream, an error and an empty request all give 0. Even with MSG_WAITALL the count can
  // fall short, for instance when the peer closes midway, so callers compare it with what they
  // asked for.
  return received > 0 ? static_cast<uint64_t>(received) : 0;
}

void TCPSocket::Shutdown() {
  if (descriptor_ != -1) shutdown(descriptor_, SHUT_WR);
}

void TCPSocket::Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) {
  bytes.assign(1, static_cast<uint8_t>(kSocketKindTcp));
  // The descriptor is released without a shutdown, so the connection stays usable; from here on
  // `out` closes it unless it is released in turn.
  out = std::make_unique<SocketDescriptorDefault>(ReleaseDescriptor());
}

}  // namespace Network
