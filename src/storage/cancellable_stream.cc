// Sockets with cancellers.
#include "storage/cancellable_stream.h"

#include <utility>

namespace QStorage {
namespace {

// Interrupts a stream on behalf of code that does not hold the wrapper. It shares ownership of the
// socket, which therefore stays alive until Release or the canceller's end, even if the wrapper
// goes first.
class SocketCancellerObj : public CancellerObj {
 public:
  explicit SocketCancellerObj(std::shared_ptr<Network::StreamSocket> socket)
      : socket_(std::move(socket)) {}

  // The mutex keeps an interrupt from reaching a socket after Release.
  void Cancel() override {
    MutexHold hold(mutex_);
    // Runs under the mutex, so a Release in another thread waits until the interrupt has returned.
    // After Release the pointer is null and Cancel does nothing.
    if (socket_) socket_->Interrupt();
  }
  void Release() override {
    // Declared before the lock so that it is destroyed after it. If this was the last owner, the
    // socket's destructor runs with the mutex already free.
    std::shared_ptr<Network::StreamSocket> released;
    MutexHold hold(mutex_);
    released = std::move(socket_);
    socket_.reset();
  }

 private:
  Mutex mutex_;
  std::shared_ptr<Network::StreamSocket> socket_;
};

}  // namespace

ExternallyCancellableStreamWrapperImpl::ExternallyCancellableStreamWrapperImpl(
    std::unique_ptr<Network::StreamSocket> socket)
    : socket_(std::move(socket)) {}

bool ExternallyCancellableStreamWrapperImpl::SetNoDelay(bool on) {
  // This call and the forwarders below pass straight through without testing socket_, so the
  // wrapper must have been built over a real socket.
  return socket_->SetNoDelay(on);
}

bool ExternallyCancellableStreamWrapperImpl::SetKeepAlive() {
  return socket_->SetKeepAlive();
}

bool ExternallyCancellableStreamWrapperImpl::Send(const void* b1, size_t len1, const void* b2,
                                                  size_t len2, const void* b3, size_t len3) {
  return socket_->Send(b1, len1, b2, len2, b3, len3);
}

uint64_t ExternallyCancellableStreamWrapperImpl::Receive(void* b1, size_t len1, void* b2,
                                                         size_t len2, bool noWaitAll) {
  return socket_->Receive(b1, len1, b2, len2, noWaitAll);
}

bool ExternallyCancellableStreamWrapperImpl::Interrupt() {
  return socket_->Interrupt();
}

void ExternallyCancellableStreamWrapperImpl::Shutdown() {
  socket_->Shutdown();
}

void ExternallyCancellableStreamWrapperImpl::Serialize(
    std::vector<uint8_t>& bytes, std::unique_ptr<Network::SocketDescriptor>& out) {
  socket_->Serialize(bytes, out);
}

Network::Socket* ExternallyCancellableStreamWrapperImpl::GetSocket() {
  return socket_->GetSocket();
}

int ExternallyCancellableStreamWrapperImpl::GetKind() {
  return socket_->GetKind();
}

std::shared_ptr<CancellerObj> ExternallyCancellableStreamWrapperImpl::GetCanceller() {
  // Each call makes a separate canceller with its own mutex and its own share of the socket.
  // Releasing one leaves the wrapper and the other cancellers working.
  return std::make_shared<SocketCancellerObj>(socket_);
}

std::unique_ptr<ExternallyCancellableStreamWrapperImpl> CreateExternallyCancellableStream(
    std::unique_ptr<Network::StreamSocket> socket) {
  // A stream that is already a wrapper is handed back as it is, not wrapped twice. Ownership
  // leaves `socket` only after the cast has succeeded; otherwise it moves into a new wrapper.
  if (auto* wrapper = dynamic_cast<ExternallyCancellableStreamWrapperImpl*>(socket.get())) {
    socket.release();
    return std::unique_ptr<ExternallyCancellableStreamWrapperImpl>(wrapper);
  }
  return std::make_unique<ExternallyCancellableStreamWrapperImpl>(std::move(socket));
}

}  // namespace QStorage
