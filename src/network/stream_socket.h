// A connected byte stream: the plain TCP socket, the interruptible socket
// and, layered over one of them, the TLS client all implement it, so the
// layers above use every kind alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/socket.h"

namespace Network {

// Socket kinds, written by Serialize as the one byte of a socket's form.
enum SocketKind : int {
  kSocketKindTcp = 0,
  kSocketKindInterruptible = 2,
};

class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  // Sets TCP_NODELAY on or off.
  virtual bool SetNoDelay(bool on) = 0;
  // Switches SO_KEEPALIVE on.
  virtual bool SetKeepAlive() = 0;
  // Sends the buffers in order as one stream; true when every byte went out.
  virtual bool Send(const void* b1, size_t len1, const void* b2 = nullptr, size_t len2 = 0,
                    const void* b3 = nullptr, size_t len3 = 0) = 0;
  // Receives into b1 then b2; waits for both to fill unless `noWaitAll`.
  // Returns the count received (see each kind for failures).
  virtual uint64_t Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) = 0;
  // Wakes a send or receive blocked in another thread; false when the kind
  // cannot be interrupted.
  virtual bool Interrupt() = 0;
  // Shuts down the sending direction.
  virtual void Shutdown() = 0;
  // Replaces `bytes` by the socket's byte form and hands its descriptor to
  // `out`; the socket keeps none.
  virtual void Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) = 0;
  // The socket object that holds the descriptor.
  virtual Socket* GetSocket() = 0;
  virtual int GetKind() = 0;
};

}  // namespace Network
