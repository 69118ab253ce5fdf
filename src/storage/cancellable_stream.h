// A connected socket whose blocked I/O another thread can interrupt through
// canceller objects: the connection set-up hands one to the task manager so
// that a TLS handshake still running when the connect time-out runs out is
// abandoned.
#pragma once

#include <memory>

#include "common/mutex.h"
#include "network/stream_socket.h"

namespace QStorage {

// Interrupts the I/O of one socket until released.
class CancellerObj {
 public:
  virtual ~CancellerObj() = default;
  // Interrupts the socket's blocked I/O; nothing after Release. Any thread.
  virtual void Cancel() = 0;
  // Lets go of the socket; later Cancel calls do nothing.
  virtual void Release() = 0;
};

class ExternallyCancellableStreamWrapper : public Network::StreamSocket {
 public:
  // A new canceller sharing the wrapped socket.
  virtual std::shared_ptr<CancellerObj> GetCanceller() = 0;
};

// Forwards every socket operation unchanged to the wrapped socket.
class ExternallyCancellableStreamWrapperImpl : public ExternallyCancellableStreamWrapper {
 public:
  explicit ExternallyCancellableStreamWrapperImpl(std::unique_ptr<Network::StreamSocket> socket);

  bool SetNoDelay(bool on) override;
  bool SetKeepAlive() override;
  bool Send(const void* b1, size_t len1, const void* b2, size_t len2, const void* b3,
            size_t len3) override;
  uint64_t Receive(void* b1, size_t len1, void* b2, size_t len2, bool noWaitAll) override;
  bool Interrupt() override;
  void Shutdown() override;
  void Serialize(std::vector<uint8_t>& bytes,
                 std::unique_ptr<Network::SocketDescriptor>& out) override;
  Network::Socket* GetSocket() override;
  int GetKind() override;
  std::shared_ptr<CancellerObj> GetCanceller() override;

 private:
  std::shared_ptr<Network::StreamSocket> socket_;
};

// Wraps `socket`; a socket that already is such a wrapper comes back as it is.
std::unique_ptr<ExternallyCancellableStreamWrapperImpl> CreateExternallyCancellableStream(
    std::unique_ptr<Network::StreamSocket> socket);

}  // namespace QStorage
