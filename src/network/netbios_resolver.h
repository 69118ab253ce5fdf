// The NetBIOS fallback of name resolution. The Linux platform support installs
// a resolver that asks the SMB helper program; until one is installed, the
// fallback finds nothing.
#pragma once

#include <string>

namespace Network {

// Answers true with the host's dotted IPv4 address in `address_text`, or false
// leaving it untouched. Must not throw.
using NetBIOSResolver = bool (*)(const std::string& host, std::string& address_text);

// Installs `resolver` for the whole process; null restores the default.
void SetNetBIOSResolver(NetBIOSResolver resolver);
// Runs the installed resolver.
bool ResolveNetBIOSName(const std::string& host, std::string& address_text);

}  // namespace Network
