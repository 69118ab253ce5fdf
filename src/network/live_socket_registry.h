// The process-wide record of the interruptible sockets that exist.
//
// It is never destroyed, so a socket that outlives static destruction can
// still remove itself, and process exit never waits for sockets to go.
#pragma once

#include <cstddef>

namespace Network {

class LiveSocketRegistry {
 public:
  static LiveSocketRegistry& Get();
  void Add(const void* socket);
  void Remove(const void* socket);
  // How many sockets exist now.
  size_t Count();

 private:
  LiveSocketRegistry() = default;
  struct State;
  State* state_ = nullptr;
};

}  // namespace Network
