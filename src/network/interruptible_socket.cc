// The interruptible stream socket: send and receive loops over a
// non-blocking descriptor.
#include "network/interruptible_socket.h"

#include <errno.h>
#include <sys/socket.h>

#include "common/trace.h"
#include "network/live_socket_registry.h"
#include "network/socket_options.h"

namespace Network {
namespace {

// Sends up to three buffers and fills up to two over a non-blocking descriptor. Each loop tries
// the system call first and waits in interrupter_ only when the call would block; a failed wait
// ends the transfer. EINTR repeats the call, while other errors mark interrupter_ broken and give
// up. A socket joins the live socket registry at the end of its construction and leaves it in its
// destructor.
bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

InterruptibleSocketImpl::InterruptibleSocketImpl(int descriptor) : Socket(descriptor) {
  SetNoDelay(true);
  SetNonBlocking(true);
  // Registration comes last: if building a base or member throws, the destructor does not run and
  // nothing would remove the entry.
  LiveSocketRegistry::Get().Add(this);
}

InterruptibleSocketImpl::~InterruptibleSocketImpl() {
  // Runs while interrupter_ and the descriptor still exist, as members and bases are destroyed
  // only after this body.
  Interrupt();
  LiveSocketRegistry::Get().Remove(this);
}

bool InterruptibleSocketImpl::SetNoDelay(bool on) {
  return SetNoDelayOption(descriptor_, on);
}

bool InterruptibleSocketImpl::SetKeepAlive() {
  return SetKeepAliveOption(descriptor_);
}

bool InterruptibleSocketImpl::Send(const void* b1, size_t len1, const void* b2, size_t len2,
                                   const void* b3, size_t len3) {
  if (descriptor_ == -1) return false;
  iovec iov[3];
  size_t remaining = 0;
  bool ok = true;
  size_t count = GatherBuffers(iov, b1, len1, b2, len2, b3, len3, remaining, ok);
  if (!ok) return false;
  // Nothing to send counts as success, without a system call.
  if (remaining == 0) return true;

  iovec* first = iov;
  for (;;) {
    msghdr message{};
    message.msg_iov = first;
    message.msg_iovlen = count;
    ssize_t sent = sendmsg(descriptor_, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      size_t done = static_cast<size_t>(sent);
      remaining -= done;
      if (remaining == 0) return true;
      // Drop the buffers sent whole and advance into the first partly sent one.
      while (done >= first->iov_len) {
        // With buffers of 4, 10 and 6 bytes and 9 sent, the first is dropped and the second moves
        // on by 5, leaving 5. The loop cannot pass the last buffer because `remaining` is still
        // above zero.
        done -= first->iov_len;
        ++first;
        --count;
      }
      first->iov_base = static_cast<char*>(first->iov_base) + done;
      first->iov_len -= done;
      continue;
    }
    if (WouldBlock(errno)) {
      // A false result does not mean that nothing was sent; earlier rounds may have sent part of
      // the data.
      if (!interrupter_.WaitReady(descriptor_, true)) return false;
      continue;
    }
    if (errno == EINTR) continue;
    interrupter_.MarkBroken();
    Common::TraceTextNarrow(1, Common::kModuleNetwork, 0, "send() failed.");
    return false;
  }
}

uint64_t InterruptibleSocketImpl::Receive(void* b1, size_t len1, void* b2, size_t len2,
                                          bool noWaitAll) {
  if (descriptor_ == -1) return 0;
  if (len2 == 0) {  // b1 is the only buffer
    // Moving a sole buffer into the second place makes len1 zero, so the loop below uses plain
    // recv throughout.
    b2 = b1;
    len2 = len1;
    len1 = 0;
  }
  size_t total;
  // A zero or overflowing total returns before any read.
  if (__builtin_add_overflow(len1, len2, &total) || total == 0) return 0;

  size_t count = 0;
  for (;;) {
    ssize_t received;
    if (count < len1) {
      // Until b1 is full, one call may finish it and run on into b2. With lengths 4 and 100 and 3
      // bytes received, it offers 1 byte of b1 and all 100 of b2.
      iovec iov[2] = {{static_cast<char*>(b1) + count, len1 - count}, {b2, len2}};
      msghdr message{};
      message.msg_iov = iov;
      message.msg_iovlen = 2;
      received = recvmsg(descriptor_, &message, 0);
    } else {
      // Counts from the start of b2: with len1 = 4 and count = 20, reading resumes at byte 16.
      size_t offset = count - len1;
      received = recv(descriptor_, static_cast<char*>(b2) + offset, len2 - offset, 0);
    }
    if (received >= 0) {
      count += static_cast<size_t>(received);
      // Zero bytes means the peer has ended its side, so the count may fall short of the total.
      // With noWaitAll the first successful read is enough.
      if (received != 0 && !noWaitAll && count < total) continue;
      return count;
    }
    if (WouldBlock(errno)) {
      if (!interrupter_.WaitReady(descriptor_, false)) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    interrupter_.MarkBroken();
    Common::TraceTextNarrow(1, Common::kModuleNetwork, 0, "recv() failed.");
    return count;
  }
}

bool InterruptibleSocketImpl::Interrupt() {
  interrupter_.Interrupt();
  return true;
}

void InterruptibleSocketImpl::Shutdown() {
  // Only the sending direction is closed; data from the peer can still be received.
  if (descriptor_ != -1) shutdown(descriptor_, SHUT_WR);
}

void InterruptibleSocketImpl::Serialize(std::vector<uint8_t>& bytes,
                                        std::unique_ptr<SocketDescriptor>& out) {
  // The bytes carry just the socket kind; the descriptor travels separately in `out`.
  bytes.assign(1, static_cast<uint8_t>(kSocketKindInterruptible));
  out = std::make_unique<SocketDescriptorDefault>(ReleaseDescriptor());
}

std::unique_ptr<StreamSocket> CreateInterruptibleSocket(int descriptor) {
  return std::make_unique<InterruptibleSocketImpl>(descriptor);
}

}  // namespace Network
