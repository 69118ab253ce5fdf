// Name servers and domains of the machine.
#include "linux/resolv_conf.h"

#include <stdio.h>
#include <unistd.h>

#include "network/name_resolution.h"

namespace LinuxEx {

// Collects the name servers and at most one domain from the resolver file, and derives from them
// the servers to ask for NetBIOS names. ReadResolvConf does the parsing, and the Get functions for
// servers and domains build on it. ResolverSources carries the file path and the two lookup
// functions; overloads without it use the defaults set here.
ResolverSources::ResolverSources()
    : get_host_name(&GetHostName), name_to_numeric_host(&NameToNumericHost) {}

void ReadResolvConf(const ResolverSources& sources, std::vector<std::string>& name_servers,
                    std::vector<std::string>& domains) {
  name_servers.clear();
  domains.clear();
  std::string domain;
  if (FILE* f = fopen(sources.resolv_conf.c_str(), "re")) {
    char line[1024];
    char word[1024];
    while (fgets(line, sizeof(line), f) != nullptr) {
      // The width 1023 leaves room in word for the ending zero. An indented line does not match,
      // as the format starts with a literal.
      if (sscanf(line, "nameserver %1023s", word) == 1)
        name_servers.emplace_back(word);
      else if (sscanf(line, "domain %1023s", word) == 1)
        domain = word;
    }
    fclose(f);
  }
  if (domain.empty()) {
    std::string host;
    if (sources.get_host_name != nullptr) sources.get_host_name(host);
    size_t dot = host.find('.');
    // The host name box.office.local gives office.local. A name whose first dot is its last
    // character gives an empty domain, which is not stored.
    if (dot != std::string::npos) domain = host.substr(dot + 1);
  }
  if (!domain.empty()) domains.push_back(domain);
}

void ReadResolvConf(std::vector<std::string>& name_servers, std::vector<std::string>& domains) {
  ReadResolvConf(ResolverSources(), name_servers, domains);
}

void GetDnsNameServers(std::vector<std::string>& out) {
  std::vector<std::string> domains;
  ReadResolvConf(out, domains);
}

void GetDnsDomains(std::vector<std::string>& out) {
  std::vector<std::string> servers;
  ReadResolvConf(servers, out);
}

void GetDomainAddresses(const ResolverSources& sources, std::vector<std::string>& out) {
  out.clear();
  std::vector<std::string> servers, domains;
  ReadResolvConf(sources, servers, domains);
  for (const std::string& domain : domains) {
    std::string address;
    if (!domain.empty() && sources.name_to_numeric_host != nullptr &&
        sources.name_to_numeric_host(domain, address))
      out.push_back(address);
  }
}

void GetDomainAddresses(std::vector<std::string>& out) {
  GetDomainAddresses(ResolverSources(), out);
}

void GetNetBIOSServers(const ResolverSources& sources, std::vector<std::string>& out) {
  out.clear();
  GetDomainAddresses(sources, out);
  if (!out.empty()) return;
  std::vector<std::string> domains;
  // Reads the file a second time, now for the servers; the domains are dropped.
  ReadResolvConf(sources, out, domains);
}

bool NameToNumericHost(const std::string& name, std::string& address) {
  Network::AddressList list;
  if (!Network::GetAddressList(list, name.c_str(), 0, 0, 0, 0, true) || list.empty()) return false;
  char buffer[128];
  if (!Network::AddressToString(list.front(), buffer, sizeof(buffer), false)) return false;
  // Set only on success, so a failed lookup leaves the caller's text alone.
  address = buffer;
  return true;
}

void GetHostName(std::string& name) {
  char buffer[256];
  if (gethostname(buffer, 255) != 0) return;
  // gethostname need not terminate a name that it cut short.
  buffer[255] = '\0';
  name = buffer;
}

}  // namespace LinuxEx
