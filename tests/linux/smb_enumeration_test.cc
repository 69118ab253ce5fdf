// Browsing through the stand-in helper: master discovery once per browser,
// host lists read once per master, share lists kept five minutes or until the
// credentials change, the retry through the ask-password callback, the
// listing's failure statuses, and the cursors.
#include <gtest/gtest.h>

#include "linux/qsamba_error.h"
#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::FakeNetwork;
using linux_test::N;
using Host = LinuxEx::SambaBrowserImpl::HostInfo;
using Share = LinuxEx::SambaBrowserImpl::ShareInfo;
using Workgroup = LinuxEx::SambaBrowserImpl::WorkgroupInfo;
using Strings = std::vector<std::string>;

// The names a cursor yields, in order.
Strings Names(LinuxEx::BaseBrowser::Iterator* cursor) {
  // Walks the cursor to its end, so it cannot be read again afterwards without a new one. A null
  // cursor gives an empty list, and a failed call then shows up as a mismatch instead of a crash.
  Strings names;
  if (cursor == nullptr) return names;
  for (LinuxEx::BaseHolder* r = cursor->Get(); r != nullptr; cursor->Next(), r = cursor->Get())
    names.push_back(N(r->name));
  return names;
}

// PC2 stands before PC1 and DATA before C$ on purpose for the order checks: the cursors are
// expected to yield names sorted, not in the order given here.
const char* const kOffice = R"({"hosts": [
    {"name": "MASTER", "address": "10.0.0.1", "workgroup": "Office", "master": true},
    {"name": "PC2", "address": "10.0.0.12", "workgroup": "Office"},
    {"name": "PC1", "address": "10.0.0.11", "workgroup": "Office",
     "shares": [["DATA", ""], ["C$", "Default share"]]},
    {"name": "HOMEMASTER", "address": "10.0.1.1", "workgroup": "Home", "master": true}]})";

TEST(Workgroups, MastersAreDiscoveredOncePerBrowser) {
  FakeNetwork net(kOffice, "nameserver 10.1.1.1\n");
  auto browser = net.MakeBrowser();
  Common::Error error;
  auto cursor = browser->CreateWorkgroupIterator(error);
  ASSERT_TRUE(error.Empty());
  EXPECT_EQ(Names(cursor.get()), (Strings{"Home", "Office"}));
  // Discovery asks once without a server and once with the name server from the text given to
  // FakeNetwork.
  EXPECT_EQ(net.RunTexts(), (Strings{"masters", "masters 10.1.1.1"}));
  net.ClearRuns();
  EXPECT_NE(browser->CreateWorkgroupIterator(error), nullptr);
  EXPECT_NE(browser->FindWorkgroup(u"OFFICE"), nullptr);
  // Even a name that is not found starts no new discovery, as the empty run list below shows.
  EXPECT_EQ(browser->FindWorkgroup(u"Nowhere"), nullptr);
  EXPECT_TRUE(net.Runs().empty());
}

TEST(Hosts, AMastersListIsReadOnce) {
  FakeNetwork net(kOffice);
  auto browser = net.MakeBrowser();
  LinuxEx::BaseHolder* office = browser->FindWorkgroup(u"office");
  ASSERT_NE(office, nullptr);
  // FindWorkgroup on a new browser runs the discovery, so its runs are dropped here to leave the
  // host listing alone in the list.
  net.ClearRuns();
  Common::Error error;
  auto cursor = browser->CreateHostIterator(office, error);
  ASSERT_TRUE(error.Empty());
  EXPECT_EQ(Names(cursor.get()), (Strings{"MASTER", "PC1", "PC2"}));
  EXPECT_EQ(net.RunTexts(), (Strings{"hosts 10.0.0.1 MASTER"}));
  net.ClearRuns();
  EXPECT_NE(browser->CreateHostIterator(office, error), nullptr);
  EXPECT_TRUE(net.Runs().empty());
  // The listed hosts know their master.
  auto* pc1 = dynamic_cast<Host*>(browser->LookupHostCache(u"PC1"));
  EXPECT_EQ(N(pc1->listing_master->name), "MASTER");
  // A host is not a workgroup: the call gives no cursor and error 0x40011.
  EXPECT_EQ(browser->CreateHostIterator(pc1, error), nullptr);
  EXPECT_EQ(error.Code(), 0x40011u);
}

TEST(Hosts, AWorkgroupWithoutAMasterAsksForOne) {
  FakeNetwork net(kOffice, "nameserver 10.1.1.1\n");
  auto browser = net.MakeBrowser();
  LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
  LinuxEx::AddHostIP("10.0.0.12 PC2 Office -", &context);
  // The workgroup record is taken from the cached PC2, because FindWorkgroup would start the
  // discovery of masters and Office would then have one already.
  Workgroup* office = browser->LookupHostCache(u"PC2")->workgroup;
  Common::Error error;
  auto cursor = browser->CreateHostIterator(office, error);
  EXPECT_EQ(Names(cursor.get()), (Strings{"MASTER", "PC1", "PC2"}));
  // The master is asked for by workgroup name, first without and then with the name server; its
  // host list is read last, since that needs the master's address.
  EXPECT_EQ(net.RunTexts(),
            (Strings{"master Office", "master 10.1.1.1 Office", "hosts 10.0.0.1 MASTER"}));
  net.ClearRuns();
  browser->CreateHostIterator(office, error);
  EXPECT_TRUE(net.Runs().empty());
}

TEST(Shares, ListedSharesAndHiddenOnes) {
  FakeNetwork net(kOffice);
  auto browser = net.MakeBrowser();
  Common::Error error;
  LinuxEx::BaseHolder* pc1 = browser->ResolveHost(u"pc1", error, nullptr);
  ASSERT_NE(pc1, nullptr);
  auto cursor = browser->CreateShareIterator(pc1, error);
  ASSERT_TRUE(error.Empty()) << N(error.Text());
  EXPECT_EQ(Names(cursor.get()), (Strings{"C$", "DATA"}));
  WString comment;
  EXPECT_TRUE(browser->GetShareDescription(browser->LookupShare(pc1, u"c$"), comment));
  EXPECT_EQ(comment, u"Default share");

  // A share the caller names but no listing showed is kept hidden.
  LinuxEx::BaseHolder* admin = browser->FindShare(pc1, u"Admin$", error);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(N(admin->name), "Admin$");
  // Both calls must give the same record, compared by pointer: a name in other letter case makes
  // no second share.
  EXPECT_EQ(browser->FindShare(pc1, u"data", error), browser->LookupShare(pc1, u"DATA"));
  EXPECT_EQ(browser->FindShare(pc1, u"", error), nullptr);
  EXPECT_EQ(error.Code(), 0x40011u);
  // The hidden Admin$ now has a record, yet a new cursor still leaves it out.
  cursor = browser->CreateShareIterator(pc1, error);
  EXPECT_EQ(Names(cursor.get()), (Strings{"C$", "DATA"}));

  // A cursor made from a record starts there, or at the next shown share.
  EXPECT_EQ(Names(browser->CreateIteratorByHolder(admin, error).get()), (Strings{"C$", "DATA"}));
  // Admin$ sorts before C$, so the cursor above moved on to C$ and then DATA. Starting at DATA,
  // the last name, leaves one.
  EXPECT_EQ(Names(browser->CreateIteratorByHolder(browser->LookupShare(pc1, u"DATA"), error).get()),
            (Strings{"DATA"}));
  EXPECT_EQ(Names(browser->CreateIteratorByHolder(pc1, error).get()), (Strings{"PC1"}));
  LinuxEx::BaseHolder* office = browser->GetHostWorkgroup(pc1);
  EXPECT_EQ(Names(browser->CreateIteratorByHolder(office, error).get()), (Strings{"Office"}));
  // This host was made on the stack and is not one of the browser's records, so it gets no cursor.
  Host placeholder;
  EXPECT_EQ(browser->CreateIteratorByHolder(&placeholder, error), nullptr);
  EXPECT_EQ(error.Code(), 0x40011u);
  EXPECT_EQ(browser->CreateIteratorByHolder(nullptr, error), nullptr);
}

TEST(Shares, TheListIsKeptFiveMinutesOrUntilTheCredentialsChange) {
  FakeNetwork net(kOffice);
  auto browser = net.MakeBrowser();
  Common::Error error;
  LinuxEx::BaseHolder* pc1 = browser->ResolveHost(u"PC1", error, nullptr);
  // Counts the runs whose text begins with "shares". The run list is not cleared in this test, so
  // the numbers below are totals since its start.
  auto count_shares = [&] {
    int n = 0;
    for (const std::string& run : net.RunTexts()) n += run.rfind("shares", 0) == 0;
    return n;
  };
  browser->CreateShareIterator(pc1, error);
  browser->CreateShareIterator(pc1, error);
  EXPECT_EQ(count_shares(), 1);
  // The fake clock stands at exactly 300 seconds after the reading, which is still within the
  // limit. One second more, at 301, the list is read again.
  linux_test::g_now += 300;
  browser->CreateShareIterator(pc1, error);
  EXPECT_EQ(count_shares(), 1);
  linux_test::g_now += 1;
  browser->CreateShareIterator(pc1, error);
  EXPECT_EQ(count_shares(), 2);
  // No time has passed since the last reading, so the third run is due to the new credentials
  // alone.
  browser->SetHostCredentials(pc1, {u"bob", u"pw"});
  browser->CreateShareIterator(pc1, error);
  EXPECT_EQ(count_shares(), 3);
  EXPECT_EQ(net.RunTexts().back(), "shares 10.0.0.11 PC1 bob pw");
}

// The state behind AskForPassword, handed over as the callback's integer argument. The tests fill
// it by position, so the order of the fields matters, and it must live as long as the browser may
// call the callback with it.
struct Asker {
  int calls = 0;
  LinuxEx::SambaBrowserImpl* browser = nullptr;
  bool give_up = false;
  bool repeat = false;  // give the first, refused, password every time
};

// Offers alice's wrong password on the first call and the right one afterwards, or the wrong one
// each time with repeat. The share name is empty because a listing concerns the whole host.
void AskForPassword(Common::Error& error, LinuxEx::BaseHolder* host, const WString& share,
                    uint64_t argument) {
  auto* asker = reinterpret_cast<Asker*>(argument);
  ++asker->calls;
  EXPECT_TRUE(share.empty());
  // Setting the error is how a callback gives up. CreateShareIterator returns that error, 0x1234
  // here, in place of the refusal.
  if (asker->give_up) {
    error = Common::Error(0x1234, OV_PLACE("AskForPassword"));
    return;
  }
  // calls has already been raised, so 1 means the first offer.
  const bool first = asker->calls == 1 || asker->repeat;
  asker->browser->SetHostCredentials(host, {u"alice", first ? u"wrong" : u"right"});
}

const char* const kLocked = R"({"hosts": [{"name": "SAFE", "address": "10.0.0.20",
    "workgroup": "WG", "user": "alice", "password": "right", "shares": [["VAULT", ""]]}]})";

TEST(Shares, RefusedCredentialsAskForNewOnesUntilTheCallbackGivesUpOrRepeatsThem) {
  FakeNetwork net(kLocked);
  auto browser = net.MakeBrowser();
  LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
  LinuxEx::AddHostIP("10.0.0.20 SAFE WG -", &context);
  Host* safe = browser->LookupHostCache(u"SAFE");
  Common::Error error;
  // The host has no credentials and no callback is set, so the refusal comes straight back as
  // 0x40014.
  EXPECT_EQ(browser->CreateShareIterator(safe, error), nullptr);
  EXPECT_EQ(error.Code(), 0x40014u);  // no callback

  Asker refusing{0, browser.get(), true};
  browser->SetAskPasswordCallback(&AskForPassword, reinterpret_cast<uint64_t>(&refusing));
  EXPECT_EQ(browser->CreateShareIterator(safe, error), nullptr);
  EXPECT_EQ(error.Code(), 0x1234u);
  EXPECT_EQ(refusing.calls, 1);

  Asker asker{0, browser.get(), false};
  browser->SetAskPasswordCallback(&AskForPassword, reinterpret_cast<uint64_t>(&asker));
  net.ClearRuns();
  auto cursor = browser->CreateShareIterator(safe, error);
  ASSERT_TRUE(error.Empty()) << N(error.Text());
  EXPECT_EQ(Names(cursor.get()), (Strings{"VAULT"}));
  // Three runs take two calls: the run without credentials is refused and brings "wrong", that run
  // is refused and brings "right", and the third succeeds.
  EXPECT_EQ(asker.calls, 2);
  EXPECT_EQ(net.RunTexts(), (Strings{"shares 10.0.0.20 SAFE", "shares 10.0.0.20 SAFE alice wrong",
                                     "shares 10.0.0.20 SAFE alice right"}));

  // A callback that gives the refused credentials again ends the retries.
  Asker repeating{0, browser.get(), false, true};
  browser->SetAskPasswordCallback(&AskForPassword, reinterpret_cast<uint64_t>(&repeating));
  // The part before left the right password on the host. Storing the wrong one makes the first run
  // fail again and also makes the list due for reading.
  browser->SetHostCredentials(safe, {u"alice", u"wrong"});
  net.ClearRuns();
  EXPECT_EQ(browser->CreateShareIterator(safe, error), nullptr);
  EXPECT_EQ(error.Code(), 0x40014u);
  EXPECT_EQ(repeating.calls, 1);
  EXPECT_EQ(net.RunTexts(), (Strings{"shares 10.0.0.20 SAFE alice wrong"}));
}

TEST(Shares, DefaultCredentialsServeHostsWithoutTheirOwn) {
  FakeNetwork net(kLocked);
  auto browser = net.MakeBrowser();
  LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
  LinuxEx::AddHostIP("10.0.0.20 SAFE WG -", &context);
  Host* safe = browser->LookupHostCache(u"SAFE");
  browser->SetDefaultCredentials({u"alice", u"right"});
  Common::Error error;
  EXPECT_NE(browser->CreateShareIterator(safe, error), nullptr);
  EXPECT_EQ(net.RunTexts().back(), "shares 10.0.0.20 SAFE alice right");
  EXPECT_EQ(safe->user, u"alice");  // the host took them
}

TEST(Shares, FailedListingsGiveTheirErrors) {
  // Each rule matches a listing by the host's address and fixes how the helper ends. The last one
  // prints a share line and then dies from signal 9.
  FakeNetwork net(R"({"rules": [
      {"argv": ["shares", "10.0.0.31", "*"], "status": 12},
      {"argv": ["shares", "10.0.0.32", "*"], "status": 6},
      {"argv": ["shares", "10.0.0.33", "*"], "status": 3},
      {"argv": ["shares", "10.0.0.34", "*"], "out": "HALF share\n", "signal": 9}]})");
  auto browser = net.MakeBrowser();
  LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
  // One host line, with the error codes expected from the outermost error down to the last cause.
  struct Case {
    const char* line;
    const char* host;
    std::vector<Common::ErrorCode> chain;
    int status;  // of the status record, when there is one
  };
  const Case cases[] = {
      {"10.0.0.31 H1 WG -", "H1", {0x40015, 0x59002F}, 0},
      {"10.0.0.32 H2 WG -", "H2", {0x4000B, 0xFFF1}, 0},
      {"10.0.0.33 H3 WG -", "H3", {0x4000B, 0x590052}, 3},
      {"10.0.0.34 H4 WG -", "H4", {0x4000B, 0x590052}, -1},
  };
  for (const Case& c : cases) {
    LinuxEx::AddHostIP(c.line, &context);
    Host* host = browser->LookupHostCache(linux_test::W(c.host));
    Common::Error error;
    EXPECT_EQ(browser->CreateShareIterator(host, error), nullptr);
    std::vector<Common::ErrorCode> chain;
    for (Common::Error e = error; !e.Empty(); e = e.Cause()) chain.push_back(e.Code());
    EXPECT_EQ(chain, c.chain) << c.host;
    // The status is kept just in the record of 0x590052, so the 0 in the first two cases is not
    // compared. An exit status of 3 is stored as 3, and death by a signal as -1.
    if (c.chain.back() == 0x590052) {
      EXPECT_EQ(static_cast<int>(error.Cause().Record()->NumberParam("Status")), c.status);
    }
    // A failed listing does not count as read, not even that of H4, which printed a share before
    // it died.
    EXPECT_TRUE(host->shares_stale);
  }
}

}  // namespace
