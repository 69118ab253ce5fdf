// The direct and the attaching connection methods.
#include "network/connection_method.h"

#include <string.h>

#include <climits>
#include <utility>

#include "common/clock.h"
#include "common/random.h"
#include "network/attaching_direct_connection.h"
#include "network/interruptible_socket.h"
#include "network/name_resolution.h"
#include "network/tcp_socket.h"

namespace Network {
namespace {

// Opens TCP connections and hands each one out as an interruptible socket. Both methods build a
// TCPSocket, take a descriptor of -1 as failure, and otherwise let Attach move the descriptor into
// the socket the caller receives. The direct method keeps no state between calls. The attaching
// one, when given a host name, works under its mutex: it refills a shuffled address list if the
// cache does not match, connects to the front entry, and drops the cache when that connect fails.
std::string NumericText(const SocketAddress& address) {
  char buffer[128];
  if (!AddressToString(address, buffer, sizeof(buffer), false)) return std::string();
  return buffer;
}

// Larger values would turn negative as an int, so they stop at INT_MAX: 3000000000 ms becomes
// 2147483647.
int ClampTimeout(uint32_t timeout_ms) {
  return timeout_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout_ms);
}

// The length test comes first so that memcmp reads only bytes that both addresses use. The bytes
// are a whole socket address, so the same host with another port counts as different.
bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length && memcmp(a.address, b.address, a.length) == 0;
}

// Moves the connected descriptor out of `tcp` into an interruptible socket.
Common::Error Attach(TCPSocket& tcp, std::unique_ptr<StreamSocket>& out) {
  try {
    // The descriptor leaves `tcp` before the new socket is built. If that throws, the assignment
    // never runs and `out` keeps the socket it held.
    out = CreateInterruptibleSocket(tcp.ReleaseDescriptor());
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

class DirectConnection : public ConnectionEstablishmentMethod {
 public:
  Common::Error ConnectTo(const SocketAddress& address, int timeout_ms,
                          std::unique_ptr<StreamSocket>& out) override {
    TCPSocket tcp(address, timeout_ms);
    if (tcp.Descriptor() == -1)
      return Common::Error(
          0x3043D, ("Failed to make a TCP socket connected to " + NumericText(address)).c_str(),
          OV_PLACE("ConnectTo"));
    return Attach(tcp, out);
  }

  Common::Error ConnectTo(const std::string& host, uint32_t port, uint32_t timeout_ms,
                          std::unique_ptr<StreamSocket>& out) override {
    // The lookup happens inside TCPSocket on each call; nothing is cached here.
    TCPSocket tcp(host.c_str(), port, ClampTimeout(timeout_ms));
    if (tcp.Descriptor() == -1)
      return Common::Error(0x3043D, ("Failed to make a TCP socket connected to " + host).c_str(),
                           OV_PLACE("ConnectTo"));
    return Attach(tcp, out);
  }
};

}  // namespace

AttachingDirectConnection::AttachingDirectConnection(uint32_t failure_limit)
    : AttachingDirectConnection(failure_limit, &ResolveWithTimeout) {}

AttachingDirectConnection::AttachingDirectConnection(uint32_t failure_limit,
                                                     AddressResolver resolver)
    : failure_limit_(failure_limit), resolver_(std::move(resolver)) {}

Common::Error AttachingDirectConnection::ConnectTo(const SocketAddress& address, int timeout_ms,
                                                   std::unique_ptr<StreamSocket>& out) {
  // The by-address form neither takes the mutex nor touches the cached list, so it can run beside
  // a by-name call.
  TCPSocket tcp(address, timeout_ms);
  if (tcp.Descriptor() == -1)
    throw Common::Error(0x3043D, ("Failed to connect to " + NumericText(address)).c_str(),
                        OV_PLACE("ConnectTo"));
  Common::Error error = Attach(tcp, out);
  // Attach returns its error, which is thrown here so that both failures of this overload reach
  // the caller the same way.
  if (error) throw error;
  return error;
}

// Refills the address list and the cache key; the caller must hold the mutex. On failure it
// changes neither, so an earlier list still matches its host and port.
Common::Error AttachingDirectConnection::ResolveAddresses(const std::string& host, uint32_t port,
                                                          uint32_t timeout_ms) {
  AddressList found;
  if (!resolver_(found, timeout_ms, host.c_str(), port) || found.empty())
    return Common::Error(0x30067, ("Failed to resolve hostname " + host).c_str(),
                         OV_PLACE("ResolveAddresses"));
  addresses_.assign(found.begin(), found.end());

  // Fisher-Yates with the kernel's random bytes, so clients that start
  // together spread over the server's addresses.
  for (size_t i = 1; i < addresses_.size(); ++i) {
    // Entry i swaps with a random entry from 0 to i. With three addresses, i = 2 and r = 7 give 7
    // % 3 = 1, so the last two change places.
    uint64_t r = 0;
    Common::GetRandomBytes(&r, sizeof(r), false);
    std::swap(addresses_[i], addresses_[r % (i + 1)]);
  }
  // Do not start again with the address that just failed.
  if (failed_ && addresses_.size() > 1 && SameAddress(addresses_.front(), *failed_)) {
    // One rotation is enough: A, B, C with A failed becomes B, C, A. A sole address stays in front
    // and is tried again.
    addresses_.push_back(addresses_.front());
    addresses_.pop_front();
  }

  // The key is set only after the list is complete, because a matching key makes ConnectTo use the
  // list without looking further.
  cached_host_ = host;
  cached_port_ = port;
  return Common::Error();
}

Common::Error AttachingDirectConnection::ConnectTo(const std::string& host, uint32_t port,
                                                   uint32_t timeout_ms,
                                                   std::unique_ptr<StreamSocket>& out) {
  MutexHold hold(mutex_);
  const int64_t start = Common::MonotonicMs();

  if (!cached_port_ || *cached_port_ != port || cached_host_ != host) {
    Common::Error error = ResolveAddresses(host, port, timeout_ms);
    if (error) return error;
  }
  // The list cannot be empty here: a set cached_port_ implies a successful lookup, and that
  // requires at least one address.
  const SocketAddress address = addresses_.front();

  const int64_t elapsed = Common::MonotonicMs() - start;
  // This also keeps the subtraction below from wrapping. With a time-out of 5000 ms and a lookup
  // of 1200 ms, the connect gets 3800 ms. When the lookup used up the time, the cache is already
  // filled, so the next call for this host and port goes straight to the connect. A time-out of 0
  // ends here every time.
  if (elapsed >= static_cast<int64_t>(timeout_ms))
    return Common::Error(0x3043D, "Name resolution has timed out", OV_PLACE("ConnectTo"));

  TCPSocket tcp(address, ClampTimeout(timeout_ms - static_cast<uint32_t>(elapsed)));
  if (tcp.Descriptor() == -1) {
    // Clearing the port alone invalidates the cache, since ConnectTo tests it first. The failed
    // address is remembered for the shuffle in the next ResolveAddresses.
    cached_port_.reset();
    failed_ = address;
    return Common::Error(0x3043D, ("Failed to connect to " + NumericText(address)).c_str(),
                         OV_PLACE("ConnectTo"));
  }
  // The TCP connect worked, so no address needs to be put last any more.
  failed_.reset();
  return Attach(tcp, out);
}

std::unique_ptr<ConnectionEstablishmentMethod> CreateDirectConnection() {
  return std::make_unique<DirectConnection>();
}

std::unique_ptr<ConnectionEstablishmentMethod> CreateAttachingDirectConnection(
    uint32_t failure_limit) {
  return std::make_unique<AttachingDirectConnection>(failure_limit);
}

}  // namespace Network
