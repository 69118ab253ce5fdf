// The process-wide NetBIOS resolver slot.
#include "network/netbios_resolver.h"

#include <atomic>

namespace Network {
namespace {

bool FindNothing(const std::string&, std::string&) {
  return false;
}

// FindNothing is the starting value and also replaces null in SetNetBIOSResolver, so the slot
// never holds null and ResolveNetBIOSName calls what it loads without a check.
std::atomic<NetBIOSResolver> g_resolver{&FindNothing};

}  // namespace

void SetNetBIOSResolver(NetBIOSResolver resolver) {
  g_resolver.store(resolver != nullptr ? resolver : &FindNothing);
}

bool ResolveNetBIOSName(const std::string& host, std::string& address_text) {
  return g_resolver.load()(host, address_text);
}

}  // namespace Network
