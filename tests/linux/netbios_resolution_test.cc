// NetBIOS name resolution through the stand-in helper: the name servers taken
// from the resolver file and the host name, the order in which the helper is
// asked, placeholders for hosts that want credentials, the cache, and the
// network layer's fallback, which takes only dotted IPv4 answers.
#include <gtest/gtest.h>

#include "linux/qsamba_error.h"
#include "linux/resolv_conf.h"
#include "linux/samba_browser_impl.h"
#include "network/netbios_resolver.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::FakeNetwork;
using linux_test::N;
using linux_test::TempDir;
using linux_test::W;
using linux_test::WriteFile;
using Host = LinuxEx::SambaBrowserImpl::HostInfo;
using Strings = std::vector<std::string>;

TEST(NetBIOSServers, FromTheDomainElseTheNameServers) {
  struct Case {
    const char* name;
    const char* resolv_conf;  // null: no file
    const char* host_name;
    // domains is what ReadResolvConf reports, servers what GetNetBIOSServers makes of the file and
    // the host name together.
    Strings domains;
    Strings servers;
  };
  const Case cases[] = {
      {"name servers in file order, search ignored",
       "# comment\nnameserver 10.1.1.1\nsearch corp.example\nnameserver 10.1.1.2\n",
       "pc1",
       {},
       {"10.1.1.1", "10.1.1.2"}},
      {"a domain that resolves replaces them",
       "nameserver 10.1.1.1\ndomain corp.example\n",
       "pc1",
       {"corp.example"},
       {"10.1.1.9"}},
      {"the last domain line counts",
       "domain first.example\ndomain corp.example\n",
       "pc1",
       {"corp.example"},
       {"10.1.1.9"}},
      {"a domain that does not resolve",
       "nameserver 10.1.1.1\ndomain unknown.example\n",
       "pc1",
       {"unknown.example"},
       {"10.1.1.1"}},
      {"the host name's domain",
       "nameserver 10.1.1.1\n",
       "pc1.corp.example",
       {"corp.example"},
       {"10.1.1.9"}},
      {"indented lines are not taken",
       "  nameserver 10.9.9.9\nnameserver\t10.1.1.1\n",
       "pc1",
       {},
       {"10.1.1.1"}},
      {"no file", nullptr, "pc1", {}, {}},
      {"no file, dotted host name", nullptr, "pc1.corp.example", {"corp.example"}, {"10.1.1.9"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.resolv_conf != nullptr) WriteFile(dir / "resolv.conf", c.resolv_conf);
    // The fakes answer from these globals, so each round sets both anew; only corp.example has an
    // address.
    linux_test::g_host_name = c.host_name;
    linux_test::g_domain_addresses = {{"corp.example", "10.1.1.9"}};
    LinuxEx::ResolverSources sources;
    sources.resolv_conf = dir / "resolv.conf";
    sources.get_host_name = &linux_test::FakeHostName;
    sources.name_to_numeric_host = &linux_test::FakeNameToNumericHost;
    Strings servers, domains, all;
    LinuxEx::ReadResolvConf(sources, servers, domains);
    EXPECT_EQ(domains, c.domains) << c.name;
    LinuxEx::GetNetBIOSServers(sources, all);
    EXPECT_EQ(all, c.servers) << c.name;
  }
}

// These are the real functions, not the fakes. A numeric address comes back as it is, and the host
// name can only be checked for not being empty, as it differs by machine.
TEST(NameToNumericHost, ResolvesThroughTheNameServiceOnly) {
  std::string address;
  ASSERT_TRUE(LinuxEx::NameToNumericHost("127.0.0.1", address));
  EXPECT_EQ(address, "127.0.0.1");
  std::string host;
  LinuxEx::GetHostName(host);
  EXPECT_FALSE(host.empty());
}

const char* const kTwoServers = "nameserver 10.1.1.1\nnameserver 10.1.1.2\n";

TEST(ResolveHost, AsksTheServersInOrderAndStopsAtTheFirstAnswer) {
  FakeNetwork net(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5",
                                 "workgroup": "Office", "via": ["10.1.1.2", ""]}]})",
                  kTwoServers);
  auto browser = net.MakeBrowser();
  Common::Error error;
  auto* host = dynamic_cast<Host*>(browser->ResolveHost(u"filesrv", error, nullptr));
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(error.Empty());
  EXPECT_EQ(host->name, u"FILESRV");
  EXPECT_EQ(host->address, "10.0.0.5");
  EXPECT_EQ(N(host->workgroup->name), "Office");
  EXPECT_EQ(net.RunTexts(), (Strings{"resolve 10.1.1.1 FILESRV", "resolve 10.1.1.2 FILESRV"}));

  // Known now: answered from the records without the helper.
  net.ClearRuns();
  // The same pointer comes back whatever the case of the name, and also when the host's own
  // workgroup is passed.
  EXPECT_EQ(browser->ResolveHost(u"FileSrv", error, nullptr), host);
  EXPECT_EQ(browser->ResolveHost(u"filesrv", error, host->workgroup), host);
  EXPECT_TRUE(net.Runs().empty());
}

// The helper's status call succeeds but prints nothing, so the result is null without an error,
// and the failure itself is cached.
TEST(ResolveHost, ANameNobodyKnowsGivesNullAndAnExpiringCacheEntry) {
  FakeNetwork net(R"({"rules": [{"argv": ["status", "FILESRV"], "status": 0}]})",
                  "nameserver 10.1.1.1\n");
  auto browser = net.MakeBrowser();
  Common::Error error;
  EXPECT_EQ(browser->ResolveHost(u"filesrv", error, nullptr), nullptr);
  EXPECT_TRUE(error.Empty());
  EXPECT_EQ(net.RunTexts(),
            (Strings{"resolve 10.1.1.1 FILESRV", "resolve FILESRV", "status FILESRV"}));
  EXPECT_TRUE(browser->HasHostCacheEntry(u"FILESRV"));
  // LookupHostCache gives null both times, so only HasHostCacheEntry tells the two apart: at age
  // 60 the entry is kept, at 61 the lookup drops it.
  linux_test::g_now += 60;
  EXPECT_EQ(browser->LookupHostCache(u"FILESRV"), nullptr);
  EXPECT_TRUE(browser->HasHostCacheEntry(u"FILESRV"));
  linux_test::g_now += 1;
  EXPECT_EQ(browser->LookupHostCache(u"FILESRV"), nullptr);
  EXPECT_FALSE(browser->HasHostCacheEntry(u"FILESRV"));
}

// A refused status still yields a record, with a name but no address and no workgroup, to which
// SetHostCredentials can then be applied. The first refusal is wrapped, with kErrSmbResolve
// outside and 0x40014 as its cause; a repeated one carries 0x40014 directly.
TEST(ResolveHost, AHostThatWantsCredentialsBecomesAPlaceholder) {
  FakeNetwork net(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
                                 "status_only": true, "user": "alice", "password": "pw"}]})");
  auto browser = net.MakeBrowser();
  Common::Error error;
  auto* placeholder = dynamic_cast<Host*>(browser->ResolveHost(u"filesrv", error, nullptr));
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->name, u"FILESRV");
  EXPECT_TRUE(placeholder->address.empty());
  EXPECT_EQ(browser->GetHostWorkgroup(placeholder), nullptr);
  EXPECT_EQ(error.Code(), LinuxEx::kErrSmbResolve);
  EXPECT_EQ(error.Cause().Code(), 0x40014u);

  // The same placeholder again, refused, without the helper.
  net.ClearRuns();
  EXPECT_EQ(browser->ResolveHost(u"FILESRV", error, nullptr), placeholder);
  EXPECT_EQ(error.Code(), 0x40014u);
  std::string address = "untouched";
  // The result is true with an empty address, so a caller has to check the address as well. The
  // old text is overwritten.
  EXPECT_TRUE(browser->ResolveHostAddress("filesrv", address, error));
  EXPECT_EQ(address, "");
  EXPECT_TRUE(net.Runs().empty());

  // With credentials the placeholder is resolved through the host's status.
  ASSERT_TRUE(browser->SetHostCredentials(placeholder, {u"alice", u"pw"}));
  // The placeholder is filled in place, so pointers to it stay good, and status is the call that
  // carries the credentials.
  EXPECT_EQ(browser->ResolveHost(u"filesrv", error, nullptr), placeholder);
  EXPECT_TRUE(error.Empty()) << N(error.Text());
  EXPECT_EQ(placeholder->address, "10.0.0.5");
  EXPECT_EQ(net.RunTexts().back(), "status FILESRV alice pw");
}

// Unlike a refusal for want of credentials, this failing status gives no placeholder. The error is
// a chain of three: kErrSmbResolve with the host's name, then 0x40015, then 0xFFF1.
TEST(ResolveHost, StatusFailuresBecomeTheHostNameError) {
  FakeNetwork net(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
                                 "status_only": true, "down": true}]})");
  auto browser = net.MakeBrowser();
  Common::Error error;
  EXPECT_EQ(browser->ResolveHost(u"filesrv", error, nullptr), nullptr);
  ASSERT_EQ(error.Code(), LinuxEx::kErrSmbResolve);
  EXPECT_EQ(std::u16string(error.Record()->WideParam("hostName")), u"FILESRV");
  EXPECT_EQ(error.Cause().Code(), 0x40015u);
  EXPECT_EQ(error.Cause().Cause().Code(), 0xFFF1u);
}

// The helper prints address, name and workgroup. Asked for TARGET it answers as OTHER, yet the
// record already held for TARGET is returned. With a server as first argument and the name behind
// the pointer, the record for THIRD is returned, though the helper exits with 1.
TEST(RunResolve, AnAnswerForAnotherNamePrefersTheRecordAskedFor) {
  FakeNetwork net(R"({"rules": [
      {"argv": ["resolve", "TARGET"], "out": "10.0.0.7 OTHER WG -\n", "status": 0},
      {"argv": ["resolve", "10.1.1.1", "TARGET"], "out": "10.0.0.8 THIRD WG -\n", "status": 1}]})");
  auto browser = net.MakeBrowser();
  const std::string address = "10.0.0.6";
  Host* target = browser->AddHostRecord("WG", "TARGET", W(""), nullptr, &address, nullptr);
  EXPECT_EQ(browser->RunResolve("TARGET", nullptr), target);
  const std::string server = "10.1.1.1";
  const std::string name = "TARGET";
  Host* third = browser->RunResolve(server, &name);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->name, u"THIRD");
  EXPECT_EQ(third->address, "10.0.0.8");
}

// Each step runs only because the one before gave nothing: the name server, a plain resolve, the
// address of MASTER, which PC1's record was added with, and last the host's own status, the one
// call that brings the address here.
TEST(ResolveHostIP, AsksServersThenPlainThenTheListingMasterThenTheHost) {
  FakeNetwork net(R"({"hosts": [{"name": "PC1", "address": "10.2.0.9", "workgroup": "WG",
                                 "status_only": true}]})",
                  "nameserver 10.1.1.1\n");
  auto browser = net.MakeBrowser();
  const std::string master_address = "10.2.0.1";
  const bool is_master = true;
  Host* master =
      browser->AddHostRecord("WG", "MASTER", W(""), nullptr, &master_address, &is_master);
  Host* pc1 = browser->AddHostRecord("WG", "PC1", W(""), master, nullptr, nullptr);
  Common::Error error;
  EXPECT_TRUE(browser->ResolveHostIP(pc1, error));
  EXPECT_TRUE(error.Empty());
  EXPECT_EQ(pc1->address, "10.2.0.9");
  EXPECT_EQ(net.RunTexts(),
            (Strings{"resolve 10.1.1.1 PC1", "resolve PC1", "resolve 10.2.0.1 PC1", "status PC1"}));
  net.ClearRuns();
  // The address is in the record now, so no helper run is needed.
  EXPECT_TRUE(browser->ResolveHostIP(pc1, error));
  EXPECT_TRUE(net.Runs().empty());
}

// Status is tried without credentials first and then with them. When those are refused too, the
// record loses its user and password and its shares are marked stale, so the wrong pair is not
// kept for a later call.
TEST(ResolveHostIP, RefusedCredentialsAreForgotten) {
  FakeNetwork net(R"({"hosts": [{"name": "PC1", "address": "10.2.0.9", "workgroup": "WG",
                                 "status_only": true, "user": "alice", "password": "right"}]})");
  auto browser = net.MakeBrowser();
  Host* pc1 = browser->AddHostRecord("WG", "PC1", W(""), nullptr, nullptr, nullptr);
  browser->SetHostCredentials(pc1, {u"alice", u"wrong"});
  // Set to false so that the true checked below can only come from the refusal.
  pc1->shares_stale = false;
  Common::Error error;
  EXPECT_FALSE(browser->ResolveHostIP(pc1, error));
  EXPECT_EQ(error.Code(), LinuxEx::kErrSmbResolve);
  EXPECT_EQ(error.Cause().Code(), 0x40014u);
  EXPECT_TRUE(pc1->user.empty());
  EXPECT_TRUE(pc1->password.empty());
  EXPECT_TRUE(pc1->shares_stale);
  EXPECT_EQ(net.RunTexts(), (Strings{"resolve PC1", "status PC1", "status PC1 alice wrong"}));
  // The password travelled only on the helper's command line.
  EXPECT_EQ(N(error.Text()).find("wrong"), std::string::npos);

  // A placeholder without a user name is refused without the helper.
  net.ClearRuns();
  Common::Error refused;
  Host placeholder;
  placeholder.name = u"LONELY";
  EXPECT_FALSE(browser->ResolveHostIP(&placeholder, refused));
  EXPECT_EQ(refused.Code(), 0x40014u);
  EXPECT_TRUE(net.Runs().empty());
}

TEST(NetworkFallback, OnlyADottedIPv4AnswerCounts) {
  FakeNetwork net(R"({"hosts": [
      {"name": "V4", "address": "10.0.0.5", "workgroup": "WG"},
      {"name": "V6", "address": "fe80::1", "workgroup": "WG"},
      {"name": "LOCKED", "address": "10.0.0.6", "workgroup": "WG", "status_only": true,
       "user": "u", "password": "p"}],
    "rules": [
      {"argv": ["resolve", "JUNK"], "out": "not-an-address JUNK WG -\n10 JUNK WG -\n"},
      {"argv": ["resolve", "SHORT"], "out": "10.0.0.9 SHORT WG"}
    ]})");
  auto browser = net.MakeBrowser();
  LinuxEx::InstallNetBIOSResolver(browser.get());
  struct Case {
    const char* name;
    bool found;
    const char* address;
  };
  const Case cases[] = {
      {"v4", true, "10.0.0.5"},
      {"V6", false, nullptr},      // an IPv6 answer is no dotted IPv4 address
      {"LOCKED", false, nullptr},  // a placeholder (credentials wanted) has no address
      {"JUNK", false, nullptr},    // lines without a numeric address are ignored
      {"SHORT", false, nullptr},   // a last line without newline is never read
      {"NOBODY", false, nullptr},
  };
  for (const Case& c : cases) {
    // A lookup that fails must leave the caller's string alone, which this text shows.
    std::string address = "untouched";
    EXPECT_EQ(Network::ResolveNetBIOSName(c.name, address), c.found) << c.name;
    EXPECT_EQ(address, c.found ? c.address : "untouched") << c.name;
  }
  std::string v6;
  Common::Error error;
  // The browser itself does give the IPv6 address; it is the fallback that turns it down.
  EXPECT_TRUE(browser->ResolveHostAddress("V6", v6, error));
  EXPECT_EQ(v6, "fe80::1");
  // The resolver was installed with a plain pointer to the browser, which is destroyed when the
  // test ends, so it has to be taken out first. The checks above are EXPECT, not ASSERT, so this
  // line is reached after a failed one too.
  Network::SetNetBIOSResolver(nullptr);
}

}  // namespace
