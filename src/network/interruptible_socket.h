// The stream socket the rest of the system uses: sends and receives run on a
// non-blocking descriptor and wait in poll beside a wake-up pipe per
// direction, so another thread can end a blocked call at any time with
// Interrupt. Sends never raise SIGPIPE.
#pragma once

#include <memory>

#include "network/socket.h"
#include "network/socket_stopper.h"
#include "network/stream_socket.h"

namespace Network {

class InterruptibleSocket : public StreamSocket {};

class InterruptibleSocketImpl : public Socket, public InterruptibleSocket {
 public:
  // Takes `descriptor` (connected); sets TCP_NODELAY and O_NONBLOCK. Throws
  // Common::Error 0x3042E when a wake-up pipe cannot be made; the descriptor
  // is then closed.
  explicit InterruptibleSocketImpl(int descriptor);
  // Interrupts any blocked call, then closes the pipes and the descriptor.
  ~InterruptibleSocketImpl() override;

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  // True when every byte went out; false when interrupted or on a hard error.
  bool Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
            size_t len3) override;
  // The count received; an interrupted receive returns 0 even after part of
  // the data arrived; a hard error returns the count so far.
  uint64_t Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) override;
  bool Interrupt() override;
  void Shutdown() override;
  void Serialize(std::vector<uint8_t>& bytes, std::unique_ptr<SocketDescriptor>& out) override;
  Socket* GetSocket() override { return this; }
  int GetKind() override { return kSocketKindInterruptible; }

 private:
  SocketInterrupter interrupter_;
};

// Wraps a connected descriptor, which the new socket then owns.
std::unique_ptr<StreamSocket> CreateInterruptibleSocket(int descriptor);

}  // namespace Network
