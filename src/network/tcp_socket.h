// A plain TCP connection, used only to establish connections: it connects
// with a time-out to one address, or to each address of a host in turn, and
// a connection method then takes its descriptor into an interruptible socket.
//
// It reports no error: after construction the caller looks at the descriptor,
// and -1 means no connection was made.
#pragma once

#include <cstdint>

#include "network/socket.h"
#include "network/socket_address.h"
#include "network/stream_socket.h"

namespace Network {

class TCPSocket : public Socket, public StreamSocket {
 public:
  // Connects to `address`; an address of length 0 gives no descriptor.
  TCPSocket(const SocketAddress& address, int timeout_ms);
  // Tries the host's addresses in the order the name service gives them, each
  // with the whole time-out, until one connects.
  TCPSocket(const char* host, uint32_t port, int timeout_ms);
  // Shuts down the sending direction, then closes.
  ~TCPSocket() override;
  void Close() override;

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  // One sendmsg of the three buffers; true when all of them went out.
  bool Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
            size_t len3) override;
  // One recvmsg (MSG_WAITALL unless noWaitAll); 0 on error.
  uint64_t Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) override;
  bool Interrupt() override { return false; }
  void Shutdown() override;
  void Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) override;
  Socket* GetSocket() override { return this; }
  int GetKind() override { return kSocketKindTcp; }

  // Opens a socket and connects it to `address` within `timeout_ms` (0: a
  // blocking connect for as long as the system takes; negative: no limit).
  bool Connect(const SocketAddress& address, int timeout_ms);
};

}  // namespace Network
