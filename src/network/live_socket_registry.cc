// The record of live interruptible sockets.
#include "network/live_socket_registry.h"

#include <set>

#include "common/mutex.h"

namespace Network {

// Keeps a mutex-guarded set of the addresses of live sockets, which Add and Remove change and
// Count measures. The pointers serve only as keys and are never dereferenced.
struct LiveSocketRegistry::State {
  Mutex mutex;
  std::set<const void*> sockets;
};

LiveSocketRegistry& LiveSocketRegistry::Get() {
  // Deliberately leaked: see the header.
  static LiveSocketRegistry* registry = [] {
    // A function-local static is initialised once even when threads race into Get, so no caller
    // sees state_ unset.
    auto* r = new LiveSocketRegistry;
    r->state_ = new State;
    return r;
  }();
  return *registry;
}

void LiveSocketRegistry::Add(const void* socket) {
  MutexHold hold(state_->mutex);
  state_->sockets.insert(socket);
}

void LiveSocketRegistry::Remove(const void* socket) {
  MutexHold hold(state_->mutex);
  // Erasing an absent pointer does nothing.
  state_->sockets.erase(socket);
}

size_t LiveSocketRegistry::Count() {
  MutexHold hold(state_->mutex);
  return state_->sockets.size();
}

}  // namespace Network
