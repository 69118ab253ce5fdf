// The owner of a socket descriptor, shared by the plain TCP socket and the
// interruptible socket, and the owner a socket hands its descriptor to when it
// is serialised.
#pragma once

#include <cstdint>

#include "common/noncopyable.h"

namespace Network {

// socket() with the new descriptor close-on-exec; -1 on failure.
int OpenSocket(int family, int type, int protocol);

class Socket : Common::NonCopyable {
 public:
  Socket() = default;
  explicit Socket(int descriptor) : descriptor_(descriptor) {}
  // Closes an open descriptor.
  virtual ~Socket();
  // Closes the descriptor (guarded close) and forgets it.
  virtual void Close();

  // Sets or clears O_NONBLOCK; false without descriptor or when fcntl fails.
  bool SetNonBlocking(bool on);
  // The descriptor, -1 when there is none.
  int Descriptor() const { return descriptor_; }
  // Hands the descriptor to the caller; the socket keeps none.
  int ReleaseDescriptor();

 protected:
  int descriptor_ = -1;
};

// Owns a socket handle handed over by StreamSocket::Serialize.
class SocketDescriptor : Common::NonCopyable {
 public:
  virtual ~SocketDescriptor() = default;
  virtual bool IsValid() const = 0;
  virtual int Get() const = 0;
  // Returns the handle and forgets it.
  virtual int Release() = 0;
  virtual int64_t GetHandle() const = 0;
};

// A SocketDescriptor over one int; closes it unless it was released.
class SocketDescriptorDefault : public SocketDescriptor {
 public:
  explicit SocketDescriptorDefault(int handle) : handle_(handle) {}
  ~SocketDescriptorDefault() override;
  bool IsValid() const override { return handle_ != -1; }
  int Get() const override { return handle_; }
  int Release() override;
  int64_t GetHandle() const override { return handle_; }

 private:
  int handle_;
};

}  // namespace Network
