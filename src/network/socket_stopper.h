// The wake-up pipes that let another thread end a blocked send or receive.
//
// A SocketStopper is one pipe a sender or receiver waits on beside its
// socket; a SocketInterrupter holds one stopper per direction, so one thread
// may send while another receives. A wake-up byte that no wait has consumed
// stays in the pipe: an Interrupt while nobody waits ends the next wait in
// each direction at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/noncopyable.h"

namespace Network {

class SocketStopper : Common::NonCopyable {
 public:
  enum class WaitResult { kReady, kInterrupted, kWoken, kPollFailure };

  // Makes the pipe (both ends close-on-exec and non-blocking). Throws
  // Common::Error 0x3042E with the system error as cause when it cannot.
  SocketStopper();
  ~SocketStopper();

  // Waits without time-out until `socket` is ready (for sending or receiving)
  // or the pipe holds a wake-up byte, which it then drains.
  WaitResult Wait(int socket, bool forSending);
  // Writes one wake-up byte; `interrupt` says whether the waiter is to give
  // up (interrupted) or only look again (woken).
  void Wake(bool interrupt);

 private:
  std::atomic<uint8_t> interrupt_requested_{0};
  int read_end_ = -1;
  int write_end_ = -1;
};

class SocketInterrupter : Common::NonCopyable {
 public:
  // True when the caller should try the I/O again.
  bool WaitReady(int socket, bool forSending);
  // Ends the current or next wait in each direction as interrupted.
  void Interrupt();
  // After a hard failure: later sends fail as soon as they would wait.
  void MarkBroken();
  bool Broken() const { return broken_.load() != 0; }

 private:
  std::atomic<uint8_t> broken_{0};
  SocketStopper send_stopper_;
  SocketStopper receive_stopper_;
};

}  // namespace Network
