// The browser's records: how helper lines make and update workgroups and
// hosts, the host cache, the callbacks, credentials and accessors, and that
// concurrent browsing and resolving never wait for each other in a circle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::FakeNetwork;
using linux_test::N;
using linux_test::W;
using Host = LinuxEx::SambaBrowserImpl::HostInfo;
using Share = LinuxEx::SambaBrowserImpl::ShareInfo;
using Workgroup = LinuxEx::SambaBrowserImpl::WorkgroupInfo;

// Feeds one host line to the handler, as a run of a master query would.
void HostLine(LinuxEx::SambaBrowserImpl& browser, const std::string& line) {
  LinuxEx::HostLineContext context{&browser, false, nullptr, WString()};
  LinuxEx::AddHostIP(line, &context);
}

TEST(HostRecords, LinesMergeIntoOneWorkgroupAndOneHost) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.5 FileSrv Office -");
  HostLine(*browser, "10.0.0.6 FILESRV OFFICE -");
  // The workgroup is found in a third spelling, so letter case does not matter for the lookup,
  // while the stored name keeps its first form.
  auto* office = dynamic_cast<Workgroup*>(browser->FindWorkgroup(u"office"));
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(N(office->name), "Office");  // as first seen
  ASSERT_EQ(office->hosts.size(), 1u);
  // A borrowed pointer: the workgroup's map owns the record. It is used again after more lines
  // were fed, so updates must change the record in place.
  Host* host = office->hosts.begin()->second.get();
  EXPECT_EQ(host->name, u"FILESRV");
  EXPECT_EQ(host->address, "10.0.0.6");  // the later line's address
  EXPECT_EQ(browser->LookupHostCache(u"FILESRV"), host);
  EXPECT_EQ(browser->GetHostWorkgroup(host), office);
  // Malformed lines change nothing.
  HostLine(*browser, "10.0.0.7 FILESRV OFFICE MX");
  // The first bad line has a flag field of two letters, the second no valid address. Since the
  // first carries a good address that is not taken over, a line is checked as a whole before
  // anything is stored.
  HostLine(*browser, "junk FILESRV OFFICE -");
  EXPECT_EQ(host->address, "10.0.0.6");
}

TEST(HostRecords, AddressesAndListingMastersKeepEachOther) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  const std::string m_address = "10.0.0.1";
  // Made directly, with an address, to serve as the master whose listing the following lines
  // pretend to come from.
  Host* master = browser->AddHostRecord("WG", "MASTER", WString(), nullptr, &m_address, nullptr);
  LinuxEx::HostListContext list{browser.get(), master};
  // A listing line has a name, a workgroup and a comment but no address. It therefore sets the
  // listing master, whereas a host line sets the address; PC1 gets them in this order and PC2 in
  // the reverse one.
  LinuxEx::AddHost("PC1 WG comment", &list);
  LinuxEx::AddHost("PC1 WG", &list);  // one blank: ignored
  Host* pc1 = browser->LookupHostCache(u"PC1");
  ASSERT_NE(pc1, nullptr);
  EXPECT_EQ(pc1->listing_master, master);
  HostLine(*browser, "10.0.0.9 PC1 WG -");
  EXPECT_EQ(pc1->address, "10.0.0.9");
  EXPECT_EQ(pc1->listing_master, master);  // kept

  HostLine(*browser, "10.0.0.10 PC2 WG -");
  LinuxEx::AddHost("PC2 WG x", &list);
  Host* pc2 = browser->LookupHostCache(u"PC2");
  EXPECT_EQ(pc2->address, "10.0.0.10");  // kept
  EXPECT_EQ(pc2->listing_master, master);
}

TEST(HostRecords, TheMasterFlagStartsAMasterOnlyOnce) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 M1 WG M");
  Host* m1 = browser->LookupHostCache(u"M1");
  EXPECT_EQ(m1->master_state, 1);
  // Moves the state past 1 by hand. The repeated M line must not set it back, or the same master
  // would be started again.
  m1->master_state = 2;
  HostLine(*browser, "10.0.0.1 M1 WG M");
  EXPECT_EQ(m1->master_state, 2);
  HostLine(*browser, "10.0.0.2 PC WG -");
  EXPECT_EQ(browser->LookupHostCache(u"PC")->master_state, 0);
}

// Carries the browser into the callback and the results out. The callback's argument is a plain
// 64-bit number, so the probe travels as its address.
struct CallbackProbe {
  LinuxEx::SambaBrowserImpl* browser = nullptr;
  int calls = 0;
  bool tree_was_free = true;
};

void OnWorkgroupsChanged(uint64_t argument) {
  auto* probe = reinterpret_cast<CallbackProbe*>(argument);
  ++probe->calls;
  // Another thread must be able to take the tree lock meanwhile.
  auto other = std::async(std::launch::async,
                          [probe] { return probe->browser->LookupHostCache(u"NOBODY"); });
  // A lookup on this thread would prove nothing if the lock let its holder in again, hence the
  // second thread. The future from std::async also waits in its destructor, so the lookup is over
  // before the callback returns.
  if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    probe->tree_was_free = false;
}

TEST(HostRecords, ANewWorkgroupCallsTheCallbackOnceWithoutLocksHeld) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  CallbackProbe probe;
  probe.browser = browser.get();
  browser->SetWorkgroupsChangedCallback(&OnWorkgroupsChanged, reinterpret_cast<uint64_t>(&probe));
  HostLine(*browser, "10.0.0.1 A Office -");
  HostLine(*browser, "10.0.0.2 B OFFICE -");
  // "OFFICE" is the workgroup already made from "Office", so the second line makes no call; "Home"
  // below is new and makes one.
  EXPECT_EQ(probe.calls, 1);
  HostLine(*browser, "10.0.0.3 C Home -");
  EXPECT_EQ(probe.calls, 2);
  EXPECT_TRUE(probe.tree_was_free);
}

TEST(HostCache, EntriesWithARecordNeverExpire) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 A WG -");
  Host* a = browser->LookupHostCache(u"A");
  // Jumps the tests' clock far ahead, so an entry subject to any shorter lifetime would be gone by
  // the next lookup.
  linux_test::g_now += 1000000;
  EXPECT_EQ(browser->LookupHostCache(u"A"), a);
}

struct AskRecord {
  int calls = 0;
  LinuxEx::BaseHolder* host = nullptr;
  WString share;
};

// Stands in for a password prompt that says no. The answer goes back through `error`, and the code
// chosen here appears nowhere else, so seeing it returned proves that the callback's answer is
// passed on.
void AskAndRefuse(Common::Error& error, LinuxEx::BaseHolder* host, const WString& share,
                  uint64_t argument) {
  auto* record = reinterpret_cast<AskRecord*>(argument);
  ++record->calls;
  record->host = host;
  record->share = share;
  error = Common::Error(0x1234, OV_PLACE("AskAndRefuse"));
}

TEST(AskPassword, WithoutACallbackAccessIsDenied) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 A WG -");
  Host* a = browser->LookupHostCache(u"A");
  // With nobody to ask, the result is the same code that status 5 of the helper has as its cause.
  EXPECT_EQ(browser->AskPassword(a, u"DATA").Code(), 0x40014u);
  AskRecord record;
  browser->SetAskPasswordCallback(&AskAndRefuse, reinterpret_cast<uint64_t>(&record));
  EXPECT_EQ(browser->AskPassword(a, u"DATA").Code(), 0x1234u);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.host, a);
  EXPECT_EQ(record.share, u"DATA");
}

TEST(Credentials, DefaultAndHostCredentials) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  LinuxEx::Credentials out;
  EXPECT_FALSE(browser->GetDefaultCredentials(out));
  // A password without a user name is refused and, as the later read shows, does not get in the
  // way of setting proper credentials.
  EXPECT_FALSE(browser->SetDefaultCredentials({u"", u"pw"}));
  EXPECT_TRUE(browser->SetDefaultCredentials({u"alice", u"pw"}));
  // Setting the same credentials again counts as success, not as a failure to change something.
  EXPECT_TRUE(browser->SetDefaultCredentials({u"alice", u"pw"}));
  ASSERT_TRUE(browser->GetDefaultCredentials(out));
  EXPECT_EQ(out, (LinuxEx::Credentials{u"alice", u"pw"}));

  HostLine(*browser, "10.0.0.1 A WG -");
  Host* a = browser->LookupHostCache(u"A");
  EXPECT_FALSE(browser->GetHostCredentials(a, out));
  EXPECT_FALSE(browser->SetHostCredentials(a, {u"", u"x"}));
  EXPECT_TRUE(browser->SetHostCredentials(a, {u"OFFICE\\alice", u"pw"}));
  ASSERT_TRUE(browser->GetHostCredentials(a, out));
  EXPECT_EQ(out.user, u"OFFICE\\alice");
  // Cleared by hand so that a new mark would show: setting equal credentials must not make the
  // shares be listed again.
  a->shares_stale = false;
  EXPECT_TRUE(browser->SetHostCredentials(a, {u"OFFICE\\alice", u"pw"}));
  EXPECT_FALSE(a->shares_stale);  // nothing changed
  // Empty credentials do not erase the stored ones; the call fails and the user stays as it was.
  EXPECT_FALSE(browser->SetHostCredentials(a, {u"", u""}));
  EXPECT_EQ(a->user, u"OFFICE\\alice");
  Workgroup* wg = a->workgroup;
  // A workgroup is passed where a host is expected. Both calls report failure instead of treating
  // the record as a host.
  EXPECT_FALSE(browser->GetHostCredentials(wg, out));
  EXPECT_FALSE(browser->SetHostCredentials(wg, {u"x", u"y"}));
}

TEST(Credentials, OnlyAMaterialChangeUnmountsTheHostsShares) {
  FakeNetwork net(R"({"hosts": [{"name": "A", "address": "10.0.0.1", "workgroup": "WG",
                                 "shares": [["DATA", ""]]}]})");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 A WG -");
  Host* a = browser->LookupHostCache(u"A");
  ASSERT_TRUE(browser->SetHostCredentials(a, {u"OFFICE\\alice", u"pw"}));
  WString mount_point;
  // Credentials are set before mounting, so the changes made below are measured against the ones
  // the share was mounted with.
  ASSERT_TRUE(browser->MountShare(a, u"DATA", mount_point).Empty());
  // Mounted as "DATA" and found as "data": share names are looked up without regard to letter
  // case.
  auto* data = dynamic_cast<Share*>(browser->LookupShare(a, u"data"));
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(data->mounted);

  // The domain's letter case is no other user: nothing is unmounted.
  a->shares_stale = false;
  // The new spelling is stored and the shares are marked stale, but the mount is left alone
  // because it still belongs to the same user.
  EXPECT_TRUE(browser->SetHostCredentials(a, {u"office\\alice", u"pw"}));
  EXPECT_TRUE(a->shares_stale);
  EXPECT_TRUE(data->mounted);
  EXPECT_EQ(a->user, u"office\\alice");

  // Another user or another password is: the share is unmounted. The stand-in
  // "mount" mounts nothing, so the unmount fails and the share stays.
  struct Change {
    const char16_t* user;
    const char16_t* password;
  };
  // Each entry differs both from the one before it and from the credentials of the mounted share,
  // so each is a material change whether or not a refused one was stored.
  for (const Change& c : {Change{u"office\\alicf", u"pw"}, Change{u"office\\alicf", u"pw2"},
                          Change{u"alice", u"pw2"}}) {
    // The call reports the failed unmount, and the share must still count as mounted so that its
    // state is not lost.
    EXPECT_FALSE(browser->SetHostCredentials(a, {c.user, c.password})) << N(c.user);
    EXPECT_TRUE(data->mounted);
  }
  data->mounted = false;  // let the teardown pass it by
  // Removes the directory left from mounting, since the teardown no longer handles this share.
  // rmdir takes away an empty directory only.
  rmdir(data->mount_point.c_str());
}

TEST(Accessors, RecordsOfTheWrongKindAreRefused) {
  FakeNetwork net("{}");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 A WG -");
  Host* a = browser->LookupHostCache(u"A");
  WString name;
  // A null record gives an error code here, unlike the accessors below, which answer with false,
  // null or an empty string.
  EXPECT_EQ(browser->GetNameByHolder(nullptr, name).Code(), 0x40011u);
  EXPECT_TRUE(browser->GetNameByHolder(a, name).Empty());
  EXPECT_EQ(name, u"A");
  WString text;
  EXPECT_TRUE(browser->GetHostDescription(a, text));
  EXPECT_FALSE(browser->GetHostDescription(a->workgroup, text));
  EXPECT_FALSE(browser->GetShareDescription(a, text));
  EXPECT_EQ(browser->LookupShare(a, u"NONE"), nullptr);
  // An unknown share of a real host and a record that is no host both give null, so a caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(browser->LookupShare(a->workgroup, u"NONE"), nullptr);
  EXPECT_EQ(browser->GetShareMountPoint(a), "");
  EXPECT_EQ(browser->GetHostWorkgroup(a->workgroup), nullptr);
}

// A thread listing a workgroup holds the tree lock while the helper runs, and
// its lines take each listed host's lock; a thread resolving one of those
// hosts runs the helper too, and its lines take the tree lock. Neither may
// end up waiting for the other.
TEST(BrowserConcurrency, ListingAndResolvingTheSameHostsNeverDeadlock) {
  // The delay stretches the helper runs so that the threads below overlap while holding their
  // locks; instant answers could let them pass one another by luck.
  FakeNetwork net(R"({"delay": 0.05, "hosts": [
      {"name": "MASTER", "address": "10.0.0.1", "workgroup": "WG", "master": true},
      {"name": "PC1", "address": "10.0.0.11", "workgroup": "WG",
       "shares": [["DATA", "data"]]},
      {"name": "PC2", "address": "10.0.0.12", "workgroup": "WG"}]})");
  auto browser = net.MakeBrowser();
  HostLine(*browser, "10.0.0.1 MASTER WG M");
  Host* master = browser->LookupHostCache(u"MASTER");
  Workgroup* wg = master->workgroup;
  Common::Error error;
  // A first listing on this thread creates PC1 and PC2. Without it the cache lookups that follow
  // would have no records to hand to the threads.
  ASSERT_NE(browser->CreateHostIterator(wg, error), nullptr);
  Host* hosts[] = {browser->LookupHostCache(u"PC1"), browser->LookupHostCache(u"PC2")};
  ASSERT_NE(hosts[0], nullptr);
  ASSERT_NE(hosts[1], nullptr);

  std::atomic<bool> finished{false};
  // A deadlock would leave the joins below waiting forever. This thread looks at the flag every
  // 100 ms, up to 1200 times, which makes 120 s, and then aborts the process so that the test run
  // ends.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      fprintf(stderr, "deadlock: the browser threads did not finish within 120 s\n");
      abort();
    }
  });

  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // lists the workgroup again and again
    for (int i = 0; i < kRounds; ++i) {
      {
        // The inner block frees the lock before the listing starts. Holding it across the call
        // would add a lock order of the test's own and could cause the very deadlock being looked
        // for.
        MutexHold hold(master->lock);
        // Back to the state an M line gives a new master, so that each round has a master to ask
        // again.
        master->master_state = 1;
      }
      Common::Error e;
      browser->CreateHostIterator(wg, e);
    }
  });
  for (Host* host : hosts) {
    // `host` is captured by value because the loop variable changes with each pass. The other
    // captures are references to locals that stay alive until the threads are joined.
    threads.emplace_back([&, host] {  // resolves a listed host again and again
      for (int i = 0; i < kRounds; ++i) {
        {
          MutexHold hold(host->lock);
          // Without an address the host has to be resolved again, which brings the helper and its
          // lines back into play in each round.
          host->address.clear();
        }
        Common::Error e;
        browser->ResolveHostIP(host, e);
      }
    });
  }
  threads.emplace_back([&] {  // lists a host's shares, which resolves it first
    for (int i = 0; i < kRounds; ++i) {
      {
        MutexHold hold(hosts[0]->lock);
        // Stale shares make the iterator fetch them again. This thread works on PC1 at the same
        // time as the one resolving it, so the two compete for the same host as well as for the
        // tree.
        hosts[0]->shares_stale = true;
      }
      Common::Error e;
      browser->CreateShareIterator(hosts[0], e);
    }
  });
  // The workers are joined before the flag is set, so the watchdog covers the whole wait; once
  // set, the flag lets it end within about one more sleep.
  for (auto& t : threads) t.join();
  finished = true;
  watchdog.join();
  // Read without the lock, as the workers are done by now. Each clearing was followed by a resolve
  // on the same thread, so the addresses must be there again at the end.
  EXPECT_EQ(hosts[0]->address, "10.0.0.11");
  EXPECT_EQ(hosts[1]->address, "10.0.0.12");
}

}  // namespace
