// Name resolution through getaddrinfo, the NetBIOS fallback, the lookup with
// a time-out on a pooled thread, and address text.
#include "network/name_resolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "common/event.h"
#include "common/thread_pool.h"
#include "common/trace.h"
#include "network/netbios_resolver.h"

namespace Network {
namespace {

// The longest path GetAddressList copies into a sockaddr_un, so the path
// always ends in a zero byte.
constexpr size_t kMaxUnixPath = 107;

// Copies without a bounds check, so callers must keep `length` within SocketAddress::kMaxLength.
void AppendAddress(AddressList& out, const void* bytes, uint32_t length) {
  SocketAddress address;
  memcpy(address.address, bytes, length);
  address.length = length;
  out.push_back(address);
}

// What a lookup with time-out shares between its caller and its thread; it
// goes with the last of their two references.
struct ResolveArgs {
  std::string host;
  uint32_t port = 0;
  bool succeeded = false;
  AddressList addresses;
  Event done{false, false};
};

uint32_t LookupThread(void* argument) {
  // Takes over the heap-allocated reference, so returning from this function releases the thread's
  // share of the arguments.
  std::unique_ptr<std::shared_ptr<ResolveArgs>> reference(
      static_cast<std::shared_ptr<ResolveArgs>*>(argument));
  ResolveArgs& args = **reference;
  // The results are written before the event is set, and the caller reads them only after a
  // successful wait, so they need no lock.
  args.succeeded = GetAddressList(args.addresses, args.host.c_str(), AF_UNSPEC, SOCK_STREAM, 0,
                                  args.port, false);
  args.done.Set();
  return 0;
}

}  // namespace

// Replaces the contents of `out` and returns true only with at least one address in it. NetBIOS is
// tried only when getaddrinfo itself fails.
bool GetAddressList(AddressList& out, const char* host, int family, int socket_type, int protocol,
                    uint32_t port, bool noNetBIOS) {
  out.clear();
  if (host == nullptr || *host == '\0') return false;

  if (family == AF_UNIX) {
    sockaddr_un un;
    // AppendAddress below reads kMaxLength bytes from `un`, which must therefore be at least that
    // large.
    static_assert(sizeof(un) >= SocketAddress::kMaxLength);
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    strncpy(un.sun_path, host, kMaxUnixPath);
    AppendAddress(out, &un, SocketAddress::kMaxLength);
    return true;
  }

  addrinfo hints;
  const addrinfo* hints_pointer = nullptr;
  // All zeros means no preference, and getaddrinfo then gets no hints. LookupThread asks for
  // SOCK_STREAM; without a socket type, getaddrinfo may list one address several times.
  if (family != 0 || socket_type != 0 || protocol != 0) {
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = socket_type;
    hints.ai_protocol = protocol;
    hints_pointer = &hints;
  }
  std::string service;
  // Port 0 passes no service name, which leaves the port in the results at zero.
  if (port != 0) service = std::to_string(port);

  addrinfo* results = nullptr;
  if (getaddrinfo(host, port != 0 ? service.c_str() : nullptr, hints_pointer, &results) == 0) {
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next)
      if (ai->ai_addr != nullptr && ai->ai_addrlen <= SocketAddress::kMaxLength)
        AppendAddress(out, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(results);
    // Entries too long for a SocketAddress were skipped, so a successful lookup can still end with
    // none.
    return !out.empty();
  }

  if (noNetBIOS) return false;
  std::string text;
  if (!ResolveNetBIOSName(host, text)) return false;
  // inet_addr already yields network byte order, so `ip` is stored as it is while the port needs
  // htons.
  in_addr_t ip = inet_addr(text.c_str());
  if (ip == INADDR_NONE) return false;
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = ip;
  AppendAddress(out, &in, sizeof(in));
  return true;
}

// Runs the lookup on another thread because getaddrinfo has no time-out of its own. `out` changes
// only on success.
bool ResolveWithTimeout(AddressList& out, uint32_t timeout_ms, const char* host, uint32_t port) {
  auto args = std::make_shared<ResolveArgs>();
  // The thread may outlive this call, so it works on a copy of the name.
  if (host != nullptr) args->host = host;
  args->port = port;

  // The thread gets its own reference; nobody waits for the thread itself.
  auto* reference = new std::shared_ptr<ResolveArgs>(args);
  try {
    CreateThread(&LookupThread, reference, 2);
  } catch (const Common::Error& error) {
    // The lookup function did not take over the reference, so it is released here.
    delete reference;
    Common::TraceError(4, error);
    return false;
  }

  // After a time-out the lookup may still finish; its late result goes into the shared arguments
  // and disappears with them.
  if (!args->done.Wait(static_cast<int64_t>(timeout_ms))) {
    Common::TraceTextNarrow(4, Common::kModuleNetwork, 0, "DNS resolve timed out");
    return false;
  }
  if (!args->succeeded) {
    Common::TraceTextNarrow(4, Common::kModuleNetwork, 0, "DNS resolve failed");
    return false;
  }
  out = args->addresses;
  return true;
}

// Writes the address as text without its port, and returns false if the text does not fit.
bool AddressToString(const SocketAddress& address, char* buffer, uint32_t buffer_size,
                     bool wantName) {
  if (address.length > SocketAddress::kMaxLength) return false;
  if (address.Family() == AF_UNIX) {
    const size_t path_offset = offsetof(sockaddr_un, sun_path);
    const char* path = reinterpret_cast<const char*>(address.address) + path_offset;
    size_t available = address.length > path_offset ? address.length - path_offset : 0;
    // An abstract name starts with a zero byte, which is skipped because it would otherwise end
    // the text at once.
    if (available > 0 && path[0] == '\0') {  // an abstract name
      ++path;
      --available;
    }
    // The path need not end in a zero byte, so the search is limited to the bytes the address
    // holds.
    size_t length = strnlen(path, available);
    // The ending zero needs room too: a path of 5 characters takes a buffer of 6.
    if (length + 1 > buffer_size) return false;
    memcpy(buffer, path, length);
    buffer[length] = '\0';
    return true;
  }
  // NI_NUMERICHOST gives the numeric form without a reverse lookup; with wantName the name service
  // may be asked.
  return getnameinfo(address.Get(), address.length, buffer, buffer_size, nullptr, 0,
                     wantName ? 0 : NI_NUMERICHOST) == 0;
}

}  // namespace Network
