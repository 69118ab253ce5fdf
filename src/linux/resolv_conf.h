// The machine's name servers and DNS domain, read from "/etc/resolv.conf" and
// the host name: the NetBIOS name servers that the SMB helper is asked through.
#pragma once

#include <string>
#include <vector>

namespace LinuxEx {

// Where the name server and domain lists come from. Tests point these at a
// file and functions of their own.
struct ResolverSources {
  std::string resolv_conf = "/etc/resolv.conf";
  void (*get_host_name)(std::string& name);
  bool (*name_to_numeric_host)(const std::string& name, std::string& address);
  ResolverSources();
};

// Reads the "nameserver" words in file order and the last "domain" word of
// the resolver file (1024-byte pieces, matched like sscanf("nameserver %s")).
// Without a "domain" line the domain is the host name after its first dot;
// the domain list holds at most one entry.
void ReadResolvConf(const ResolverSources& sources, std::vector<std::string>& name_servers,
                    std::vector<std::string>& domains);
void ReadResolvConf(std::vector<std::string>& name_servers, std::vector<std::string>& domains);
void GetDnsNameServers(std::vector<std::string>& out);
void GetDnsDomains(std::vector<std::string>& out);
// The numeric address of each domain that resolves (without NetBIOS).
void GetDomainAddresses(const ResolverSources& sources, std::vector<std::string>& out);
void GetDomainAddresses(std::vector<std::string>& out);
// The servers to ask: the domain's addresses, else the name servers.
void GetNetBIOSServers(const ResolverSources& sources, std::vector<std::string>& out);

// The first address of `name` by the name service (never NetBIOS) as numeric
// text; false when it does not resolve.
bool NameToNumericHost(const std::string& name, std::string& address);
// gethostname; `name` is left as it was when that fails.
void GetHostName(std::string& name);

}  // namespace LinuxEx
