// Share mounting through the stand-in helper (whose "mount" here records the
// mount instead of making one): private mount points, the mount error, what a
// failed mount leaves behind, and the retries after refused credentials. The
// stand-in mounts nothing, so an unmount fails and the stale-mount check finds
// nothing mounted; the tests use that to see when each happens. Real mounts
// are in smb_mount_namespace_test.cc.
#include "linux/smb_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "linux/qsamba_error.h"
#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"
#include "linux/system_probes.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::FakeNetwork;
using linux_test::N;
using linux_test::ReadFile;
using Host = LinuxEx::SambaBrowserImpl::HostInfo;
using Share = LinuxEx::SambaBrowserImpl::ShareInfo;

// The unmount of an old C library: busy answers are retried after 200 ms
// and 1 s through the sleeper, then forced when the caller allows it.
std::vector<int> g_umount_flags;
// How many more unforced calls FakeUmount answers with EBUSY; each such answer takes one off.
int g_busy_answers = 0;
// Notes the flags of every call before it decides. A forced call succeeds whatever the count says
// and leaves it alone. errno must be set, since the retries depend on the failure being EBUSY.
int FakeUmount(const char*, int flags) {
  g_umount_flags.push_back(flags);
  if (g_busy_answers > 0 && (flags & MNT_FORCE) == 0) {
    --g_busy_answers;
    errno = EBUSY;
    return -1;
  }
  return 0;
}

// Notes the pauses and returns at once, so the 200 ms and 1 s waits cost the test no time.
struct RecordingSleeper : Common::Sleeper {
  void Sleep(uint32_t milliseconds) override { pauses.push_back(milliseconds); }
  std::vector<uint32_t> pauses;
};

TEST(UmountWithRetries, BusyRetriesThroughTheSleeperThenForce) {
  // The rows are filled by position. With two busy answers the third call succeeds after both
  // pauses. With three it fails, unless force is allowed, which adds a fourth call with MNT_FORCE.
  // Force without retry goes to MNT_FORCE right after the first busy answer, with no pause. When
  // old_glibc is false, a single lazy unmount does it.
  const struct {
    bool old_glibc;
    unsigned flags;
    int busy;
    bool result;
    std::vector<uint32_t> pauses;
    std::vector<int> calls;
  } cases[] = {
      {false, 0, 0, true, {}, {MNT_DETACH | UMOUNT_NOFOLLOW}},
      {true,
       LinuxEx::kUmountRetryBusy,
       2,
       true,
       {200, 1000},
       {UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW}},
      {true,
       LinuxEx::kUmountRetryBusy,
       3,
       false,
       {200, 1000},
       {UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW}},
      {true,
       LinuxEx::kUmountRetryBusy | LinuxEx::kUmountForce,
       3,
       true,
       {200, 1000},
       {UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW, UMOUNT_NOFOLLOW, MNT_FORCE | UMOUNT_NOFOLLOW}},
      {true, LinuxEx::kUmountForce, 1, true, {}, {UMOUNT_NOFOLLOW, MNT_FORCE | UMOUNT_NOFOLLOW}},
  };
  for (const auto& c : cases) {
    // The flags pile up in a global, so they must be cleared or a case would see the calls of the
    // one before.
    g_umount_flags.clear();
    g_busy_answers = c.busy;
    RecordingSleeper sleeper;
    EXPECT_EQ(LinuxEx::UmountWithRetries("/mnt/x", c.flags, sleeper, c.old_glibc, &FakeUmount),
              c.result);
    EXPECT_EQ(sleeper.pauses, c.pauses);
    EXPECT_EQ(g_umount_flags, c.calls);
  }
}

// stat follows symbolic links, so a link to a directory also counts as one.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string Basename(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// GONE is marked as down, so mounts from it fail in the helper while FILESRV answers.
const char* const kMountNetwork = R"({"hosts": [
    {"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
     "shares": [["DATA", ""], ["Docs", ""]]},
    {"name": "GONE", "address": "10.0.0.6", "workgroup": "WG", "down": true,
     "shares": [["DATA", ""]]}]})";

class SmbMount : public ::testing::Test {
 protected:
  // The hosts are put into the cache from lines in the helper's format, so no discovery or name
  // lookup has to run first.
  SmbMount() : net_(kMountNetwork), browser_(net_.MakeBrowser()) {
    LinuxEx::HostLineContext context{browser_.get(), false, nullptr, WString()};
    LinuxEx::AddHostIP("10.0.0.5 FILESRV WG -", &context);
    LinuxEx::AddHostIP("10.0.0.6 GONE WG -", &context);
    filesrv_ = browser_->LookupHostCache(u"FILESRV");
    gone_ = browser_->LookupHostCache(u"GONE");
  }
  // Runs before the members are destroyed, so the browser still lives here unless a test has reset
  // it. In that case the host records went with it and filesrv_ and gone_ must not be followed,
  // hence the early return.
  ~SmbMount() override {
    // Nothing was really mounted: let the teardown remove every directory.
    if (!browser_) return;
    for (Host* host : {filesrv_, gone_})
      for (auto& [key, share] : host->shares) share.mounted = false;
  }
  int MountRuns() {
    int n = 0;
    for (const auto& run : net_.Runs()) n += run[0] == "mount";
    return n;
  }

  // Declared before browser_ because the browser is made from it; the reverse order of destruction
  // then also ends the browser first.
  FakeNetwork net_;
  std::unique_ptr<LinuxEx::SambaBrowserImpl> browser_;
  // Owned by browser_, as is gone_; both pointers are good only until it is reset.
  Host* filesrv_;
  Host* gone_;
};

TEST_F(SmbMount, AMountPointWhereNothingIsMountedIsNoMountThatCounts) {
  WString first;
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"data", first).Empty());
  const std::string path = N(first);
  EXPECT_EQ(path.rfind("/tmp/.mnt_net_", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No listing named the share: the helper is asked for it as the caller wrote it.
  EXPECT_EQ(ReadFile(net_.dir() / Basename(path)), "data");
  auto* data = dynamic_cast<Share*>(browser_->LookupShare(filesrv_, u"DATA"));
  EXPECT_EQ(data->mount_count, 1u);
  EXPECT_TRUE(data->checked);
  EXPECT_EQ(browser_->GetShareMountPoint(data), path);

  // The stale-mount check sees nothing mounted there: the share is mounted
  // anew on the same directory, its count carried on.
  WString second;
  // The other letter case finds the same share record.
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"DATA", second).Empty());
  EXPECT_EQ(second, first);
  EXPECT_EQ(MountRuns(), 2);
  // The count goes from 1 to 2 although the helper ran twice: a mount made anew adds to the old
  // count and does not start again at 1.
  EXPECT_EQ(data->mount_count, 2u);

  EXPECT_TRUE(browser_->UmountShare(filesrv_, u"data").Empty());  // only counted down
  EXPECT_EQ(data->mount_count, 1u);
  // The last one unmounts, which fails: the share stays known as mounted.
  EXPECT_EQ(browser_->UmountShare(filesrv_, u"data").Code(), 0x40011u);
  EXPECT_TRUE(data->mounted);
  // The count is down to 0 while mounted is still true, so a count of 0 alone does not mean that
  // the share is unmounted.
  EXPECT_EQ(data->mount_count, 0u);
  EXPECT_EQ(data->mount_point, path);
}

// (The same with real mounts, and the other things that can stand at a kept
// mount point, are in smb_mount_namespace_test.cc.)
TEST_F(SmbMount, ALinkPlantedAtAKeptMountPointIsNotMountedOn) {
  WString first;
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"DATA", first).Empty());
  const std::string kept = N(first);
  linux_test::TempDir decoy;
  ASSERT_EQ(rmdir(kept.c_str()), 0);
  ASSERT_EQ(symlink(decoy.path().c_str(), kept.c_str()), 0);
  WString second;
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"DATA", second).Empty());
  // Removes the link itself and leaves the decoy directory to its TempDir.
  unlink(kept.c_str());
  const std::string fresh = N(second);
  EXPECT_NE(fresh, kept);
  EXPECT_TRUE(IsDir(fresh));
  // A mount run holds the word, address, host, share and mount point in this order, so index 4 is
  // the directory the helper was told to use.
  EXPECT_EQ(net_.Runs().back()[4], fresh);
}

TEST_F(SmbMount, UnmountingWhatIsNotThereIsRefused) {
  EXPECT_EQ(browser_->UmountShare(filesrv_, u"NONE").Code(), 0x40011u);
  EXPECT_EQ(browser_->UmountShare(filesrv_, u"").Code(), 0x40011u);
  // A workgroup record in place of a host is refused like an unknown or empty share name.
  EXPECT_EQ(browser_->UmountShare(filesrv_->workgroup, u"DATA").Code(), 0x40011u);
}

TEST_F(SmbMount, AFailedMountNamesTheShareAndLeavesNoDirectory) {
  WString mount_point;
  Common::Error error = browser_->MountShare(gone_, u"Data", mount_point);
  EXPECT_EQ(error.Code(), LinuxEx::kErrSmbMount);
  // The text carries the share name in the caller's spelling, "Data", not the network's "DATA".
  EXPECT_EQ(error.Text(), u"Failed to mount the SMB share. 'Data'.");
  EXPECT_EQ(error.Cause().Code(), 0x4000Bu);
  EXPECT_EQ(error.Cause().Cause().Code(), 0xFFF1u);
  EXPECT_EQ(browser_->LookupShare(gone_, u"DATA"), nullptr);  // no record made
  const auto runs = net_.Runs();
  ASSERT_FALSE(runs.empty());
  ASSERT_EQ(runs.back()[0], "mount");
  // The directory had been made before the helper ran, as its path is in the run; the failed mount
  // must have removed it again.
  EXPECT_FALSE(IsDir(runs.back()[4]));

  // An empty share name is wrapped in the mount error with the reason as its cause; for a null
  // host the test checks the outer code.
  EXPECT_EQ(browser_->MountShare(filesrv_, u"", mount_point).Cause().Code(), 0x40007u);
  EXPECT_EQ(browser_->MountShare(nullptr, u"DATA", mount_point).Code(), LinuxEx::kErrSmbMount);
}

TEST_F(SmbMount, AShareNoListingNamedGetsARecordOnceMounted) {
  // The network has a share named Docs, but no listing was read, so the browser has no record of
  // it yet.
  ASSERT_EQ(browser_->LookupShare(filesrv_, u"DOCS"), nullptr);
  WString mount_point;
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"docs", mount_point).Empty());
  auto* docs = dynamic_cast<Share*>(browser_->LookupShare(filesrv_, u"DOCS"));
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->name, u"docs");  // as the caller gave it
  EXPECT_TRUE(docs->checked);
  EXPECT_TRUE(docs->mounted);
}

TEST_F(SmbMount, AQueriedMountPointIsMadeButNotMountedAndLaterUsed) {
  Common::Error error;
  LinuxEx::BaseHolder* data = browser_->FindShare(filesrv_, u"DATA", error);
  WString queried;
  ASSERT_TRUE(browser_->QueryShareMountPoint(data, queried).Empty());
  EXPECT_TRUE(IsDir(N(queried)));
  // Asking for the mount point makes the directory without running the helper's mount.
  EXPECT_EQ(MountRuns(), 0);
  // The record must be a share; a host is refused.
  EXPECT_EQ(browser_->QueryShareMountPoint(filesrv_, queried).Code(), 0x40007u);
  WString mounted;
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"DATA", mounted).Empty());
  EXPECT_EQ(mounted, queried);
  EXPECT_EQ(net_.Runs().back()[4], N(queried));

  // The teardown removes the directories.
  const std::string path = N(queried);
  // Nothing is really mounted, so the flag is cleared to let the teardown remove the directory
  // instead of failing to unmount it. This must come before the reset, which frees the share
  // records.
  for (auto& [key, share] : filesrv_->shares) share.mounted = false;
  browser_.reset();
  EXPECT_FALSE(IsDir(path));
}

TEST_F(SmbMount, RefusedCredentialsGoThroughTheAskPasswordCallback) {
  // From here on the server wants an account, while the host cached by the constructor has no
  // credentials.
  net_.SetNetwork(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
      "user": "alice", "password": "pw", "shares": [["DATA", ""]]}]})");
  WString mount_point;
  Common::Error error = browser_->MountShare(filesrv_, u"DATA", mount_point);
  EXPECT_EQ(error.Code(), LinuxEx::kErrSmbMount);
  EXPECT_EQ(error.Cause().Code(), 0x40014u);  // no callback
  // The browser itself travels as the argument, since a lambda used as a plain function pointer
  // cannot capture it. For a mount the callback is told the share, whereas a listing passes an
  // empty name.
  browser_->SetAskPasswordCallback(
      [](Common::Error& e, LinuxEx::BaseHolder* host, const WString& share, uint64_t argument) {
        EXPECT_EQ(share, u"DATA");
        reinterpret_cast<LinuxEx::SambaBrowserImpl*>(argument)->SetHostCredentials(
            host, {u"alice", u"pw"});
      },
      reinterpret_cast<uint64_t>(browser_.get()));
  ASSERT_TRUE(browser_->MountShare(filesrv_, u"DATA", mount_point).Empty());
  EXPECT_EQ(net_.Runs().back(), (std::vector<std::string>{"mount", "10.0.0.5", "FILESRV", "DATA",
                                                          N(mount_point), "alice", "pw"}));
}

// A callback that stores new default credentials has them tried; one that
// keeps offering pairs already refused in this run ends the retries.
int g_offers = 0;
TEST_F(SmbMount, NewDefaultsAreTriedAndRefusedPairsEndTheRetries) {
  net_.SetNetwork(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
      "user": "alice", "password": "pw", "shares": [["DATA", ""]]}]})");
  {
    auto browser = net_.MakeBrowser();
    LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
    LinuxEx::AddHostIP("10.0.0.5 FILESRV WG -", &context);
    Host* host = browser->LookupHostCache(u"FILESRV");
    ASSERT_TRUE(browser->SetDefaultCredentials({u"alice", u"old"}));
    browser->SetAskPasswordCallback(
        [](Common::Error&, LinuxEx::BaseHolder*, const WString&, uint64_t argument) {
          // Changes the defaults and not the host's own pair, so the retry has to look up the
          // credentials again to see the new ones.
          reinterpret_cast<LinuxEx::SambaBrowserImpl*>(argument)->SetDefaultCredentials(
              {u"alice", u"pw"});
        },
        reinterpret_cast<uint64_t>(browser.get()));
    net_.ClearRuns();
    WString mount_point;
    ASSERT_TRUE(browser->MountShare(host, u"DATA", mount_point).Empty());
    // The first run used the old default and was refused; the second used "pw".
    EXPECT_EQ(MountRuns(), 2);
    EXPECT_EQ(net_.Runs().back().back(), "pw");
    // This browser is local, so the fixture's destructor does not reach its shares and the flags
    // are cleared here.
    for (auto& [key, share] : host->shares) share.mounted = false;
  }
  auto browser = net_.MakeBrowser();
  LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
  LinuxEx::AddHostIP("10.0.0.5 FILESRV WG -", &context);
  Host* host = browser->LookupHostCache(u"FILESRV");
  browser->SetHostCredentials(host, {u"alice", u"wrong"});
  // A global, because the callback's argument is already taken by the browser; reset so that the
  // first offer is bob's.
  g_offers = 0;
  browser->SetAskPasswordCallback(
      [](Common::Error&, LinuxEx::BaseHolder* host, const WString&, uint64_t argument) {
        // The offers alternate: bob, alice, bob and so on. Run 1 with alice/wrong is refused and
        // bob/x is offered; run 2 is refused and alice/wrong comes back. That pair was refused in
        // run 1, so it ends at two runs. A comparison with the last pair alone would never stop.
        const bool bob = g_offers++ % 2 == 0;
        reinterpret_cast<LinuxEx::SambaBrowserImpl*>(argument)->SetHostCredentials(
            host,
            bob ? LinuxEx::Credentials{u"bob", u"x"} : LinuxEx::Credentials{u"alice", u"wrong"});
      },
      reinterpret_cast<uint64_t>(browser.get()));
  net_.ClearRuns();
  WString mount_point;
  Common::Error error = browser->MountShare(host, u"DATA", mount_point);
  EXPECT_EQ(error.Cause().Code(), 0x40014u);
  EXPECT_EQ(MountRuns(), 2);
}

// An ask-password callback that stores nothing new (or the credentials just
// refused) ends the retries after one refused run.
TEST_F(SmbMount, RetriesStopWhenTheCallbackGivesTheSameCredentials) {
  net_.SetNetwork(R"({"hosts": [{"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG",
      "user": "alice", "password": "pw", "shares": [["DATA", ""]]}]})");
  struct Case {
    const char* what;
    LinuxEx::Credentials host_credentials;  // empty user: none
    LinuxEx::AskPasswordCallback callback;
  };
  const Case cases[] = {
      {"no credentials, none given",
       {},
       [](Common::Error&, LinuxEx::BaseHolder*, const WString&, uint64_t) {}},
      {"wrong credentials, kept",
       {u"alice", u"wrong"},
       [](Common::Error&, LinuxEx::BaseHolder*, const WString&, uint64_t) {}},
      {"wrong credentials, given again",
       {u"alice", u"wrong"},
       [](Common::Error&, LinuxEx::BaseHolder* host, const WString&, uint64_t argument) {
         reinterpret_cast<LinuxEx::SambaBrowserImpl*>(argument)->SetHostCredentials(
             host, {u"alice", u"wrong"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new browser for each case, so no stored credentials carry over to the next.
    auto browser = net_.MakeBrowser();
    LinuxEx::HostLineContext context{browser.get(), false, nullptr, WString()};
    LinuxEx::AddHostIP("10.0.0.5 FILESRV WG -", &context);
    Host* host = browser->LookupHostCache(u"FILESRV");
    // The first case needs a host without any credentials, so nothing is stored for an empty user.
    if (!c.host_credentials.user.empty()) browser->SetHostCredentials(host, c.host_credentials);
    browser->SetAskPasswordCallback(c.callback, reinterpret_cast<uint64_t>(browser.get()));
    // net_ is shared by the cases, so the runs are cleared to count those of this mount alone.
    net_.ClearRuns();
    WString mount_point;
    Common::Error error = browser->MountShare(host, u"DATA", mount_point);
    EXPECT_EQ(error.Code(), LinuxEx::kErrSmbMount);
    EXPECT_EQ(error.Cause().Code(), 0x40014u);
    // One refused run and no second: the callback left the credentials as they were, so another
    // try would send the same ones.
    EXPECT_EQ(MountRuns(), 1);
  }
}

}  // namespace
