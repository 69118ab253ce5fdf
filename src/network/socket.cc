// Descriptor ownership of sockets.
#include "network/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Network {

int OpenSocket(int family, int type, int protocol) {
  // Close-on-exec from the start: a program another thread starts between
  // socket() and a later fcntl() would inherit the connection.
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

Socket::~Socket() {
  Socket::Close();
}

void Socket::Close() {
  if (descriptor_ == -1) return;
  close(descriptor_);
  descriptor_ = -1;
}

bool Socket::SetNonBlocking(bool on) {
  if (descriptor_ == -1) return false;
  int flags = fcntl(descriptor_, F_GETFL);
  if (flags == -1) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted == flags) return true;
  return fcntl(descriptor_, F_SETFL, wanted) != -1;
}

int Socket::ReleaseDescriptor() {
  int descriptor = descriptor_;
  descriptor_ = -1;
  return descriptor;
}

SocketDescriptorDefault::~SocketDescriptorDefault() {
  if (handle_ != -1) close(handle_);
}

int SocketDescriptorDefault::Release() {
  int handle = handle_;
  handle_ = -1;
  return handle;
}

}  // namespace Network
