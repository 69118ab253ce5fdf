// Wake-up pipes of the interruptible socket.
#include "network/socket_stopper.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/error.h"
#include "common/trace.h"

namespace Network {

SocketStopper::SocketStopper() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Common::Error error(0x3042E, OV_PLACE("SocketStopper"));
    error.AddPosixError(errno);
    throw error;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  fcntl(read_end_, F_SETFL, O_NONBLOCK);
  // A full pipe already wakes the waiter, so a wake-up never has to block.
  fcntl(write_end_, F_SETFL, O_NONBLOCK);
}

SocketStopper::~SocketStopper() {
  close(read_end_);
  close(write_end_);
}

SocketStopper::WaitResult SocketStopper::Wait(int socket, bool forSending) {
  pollfd entries[2] = {
      {read_end_, POLLIN | POLLPRI, 0},
      {socket, static_cast<short>(forSending ? POLLOUT : (POLLIN | POLLPRI)), 0},
  };
  int result;
  do {
    result = poll(entries, 2, -1);
  } while (result < 0 && errno == EINTR);
  if (result <= 0) {
    Common::TraceTextNarrow(1, Common::kModuleNetwork, 0x3042F, "poll() failed.");
    return WaitResult::kPollFailure;
  }
  // The pipe is looked at first, so a wake-up wins over a socket that became ready at the same
  // time. An error or hang-up on the socket alone also counts as ready; the caller meets it in its
  // next I/O call.
  if ((entries[0].revents & (POLLIN | POLLPRI)) == 0) return WaitResult::kReady;

  char drain[32];
  // A full read may have left more behind, so only a short or failed one ends the loop: 40 pending
  // bytes take reads of 32 and 8. After exactly 32 the next read fails at once instead of
  // blocking, because the read end is non-blocking.
  while (read(read_end_, drain, sizeof(drain)) == static_cast<ssize_t>(sizeof(drain))) {
  }
  if (interrupt_requested_.exchange(0) == 0) return WaitResult::kWoken;
  return WaitResult::kInterrupted;
}

void SocketStopper::Wake(bool interrupt) {
  // Stored before the byte is written; the other way round, the waiter could drain the byte and
  // still read the old flag.
  interrupt_requested_.store(interrupt ? 1 : 0);
  const char byte = 0;
  ssize_t ignored = write(write_end_, &byte, 1);
  (void)ignored;
}

bool SocketInterrupter::WaitReady(int socket, bool forSending) {
  if (forSending && Broken()) return false;
  SocketStopper& stopper = forSending ? send_stopper_ : receive_stopper_;
  switch (stopper.Wait(socket, forSending)) {
    case SocketStopper::WaitResult::kInterrupted:
      return false;
    case SocketStopper::WaitResult::kReady:
    case SocketStopper::WaitResult::kWoken:
      return !(forSending && Broken());
    case SocketStopper::WaitResult::kPollFailure:
      MarkBroken();
      return false;
  }
  return false;
}

void SocketInterrupter::Interrupt() {
  send_stopper_.Wake(true);
  receive_stopper_.Wake(true);
}

void SocketInterrupter::MarkBroken() {
  // Set before the wake-ups, so that a sender they wake finds Broken() true in WaitReady and gives
  // up. A woken receiver is told to try again.
  broken_.store(1);
  send_stopper_.Wake(false);
  receive_stopper_.Wake(false);
}

}  // namespace Network
