// Share mounting with real mounts: the test moves into a private mount
// namespace, where the stand-in helper's "mount" mounts a small tmpfs on the
// mount point it is given. Shows mounts as the kernel lists them, unmounting,
// the stale-mount check, what a kept mount point must be to be used again,
// and unmounting through a symbolic link. Skipped (with the reason) where
// the kernel refuses a private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "linux/samba_browser_impl.h"
#include "linux/samba_line_handlers.h"
#include "linux/system_probes.h"
#include "mount_namespace.h"
#include "qsamba_fixture.h"

namespace {

using linux_test::EnterPrivateMountNamespace;
using linux_test::FakeNetwork;
using linux_test::MountSourceOn;
using linux_test::N;
using linux_test::ReadFile;
using linux_test::TempDir;
using Host = LinuxEx::SambaBrowserImpl::HostInfo;
using Share = LinuxEx::SambaBrowserImpl::ShareInfo;

constexpr const char* kDataMount = "//FILESRV/DATA";

const char* const kNetwork = R"({"real_mounts": true, "hosts": [
    {"name": "FILESRV", "address": "10.0.0.5", "workgroup": "WG", "shares": [["DATA", ""]]}]})";

bool IsPrivateDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 &&
         st.st_uid == geteuid();
}

class SmbMountNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& reason = EnterPrivateMountNamespace();
    if (!reason.empty()) GTEST_SKIP() << reason;
    net_ = std::make_unique<FakeNetwork>(kNetwork);
    browser_ = net_->MakeBrowser();
    LinuxEx::HostLineContext context{browser_.get(), false, nullptr, WString()};
    LinuxEx::AddHostIP("10.0.0.5 FILESRV WG -", &context);
    filesrv_ = browser_->LookupHostCache(u"FILESRV");
  }

  // Mounts DATA and gives its mount point.
  std::string MountData() {
    WString mount_point;
    Common::Error error = browser_->MountShare(filesrv_, u"DATA", mount_point);
    EXPECT_TRUE(error.Empty()) << N(error.Text());
    return N(mount_point);
  }
  Share* Data() { return dynamic_cast<Share*>(browser_->LookupShare(filesrv_, u"DATA")); }
  int Runs(const char* word) {
    int n = 0;
    for (const auto& run : net_->Runs()) n += run[0] == word;
    return n;
  }

  std::unique_ptr<FakeNetwork> net_;
  std::unique_ptr<LinuxEx::SambaBrowserImpl> browser_;
  Host* filesrv_ = nullptr;
};

TEST_F(SmbMountNamespace, AShareIsMountedCountedUnmountedAndReleasedAtTeardown) {
  const std::string path = MountData();
  EXPECT_EQ(MountSourceOn(path), kDataMount);
  EXPECT_EQ(ReadFile(path + "/share"), "DATA");
  EXPECT_TRUE(IsPrivateDir(path));
  EXPECT_EQ(MountData(), path);  // counted, not mounted twice
  EXPECT_EQ(Runs("mount"), 1);
  EXPECT_EQ(Data()->mount_count, 2u);

  EXPECT_TRUE(browser_->UmountShare(filesrv_, u"DATA").Empty());
  EXPECT_EQ(MountSourceOn(path), kDataMount);
  EXPECT_TRUE(browser_->UmountShare(filesrv_, u"DATA").Empty());
  EXPECT_EQ(MountSourceOn(path), "");
  EXPECT_FALSE(Data()->mounted);
  EXPECT_TRUE(IsPrivateDir(path));  // kept for the next mount

  EXPECT_EQ(MountData(), path);
  EXPECT_EQ(Runs("mount"), 2);
  EXPECT_EQ(MountSourceOn(path), kDataMount);
  browser_.reset();
  EXPECT_EQ(MountSourceOn(path), "");
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(SmbMountNamespace, AMountRemovedBehindTheBrowsersBackIsMountedAnew) {
  const std::string path = MountData();
  ASSERT_EQ(umount2(path.c_str(), 0), 0);
  net_->ClearRuns();
  EXPECT_EQ(MountData(), path);
  // The host was resolved anew before the new mount.
  const std::vector<std::string> runs = net_->RunTexts();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs.front().rfind("resolve", 0), 0u) << runs.front();
  EXPECT_EQ(runs.back().rfind("mount 10.0.0.5 FILESRV DATA " + path, 0), 0u) << runs.back();
  EXPECT_EQ(MountSourceOn(path), kDataMount);
  EXPECT_EQ(Data()->mount_count, 2u);  // the stale mount's count is kept
}

TEST_F(SmbMountNamespace, AKeptMountPointIsUsedAgainOnlyWhileItIsStillPrivate) {
  TempDir decoy;
  struct Case {
    const char* what;
    void (*plant)(const std::string& path, const std::string& decoy);
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const std::string& path, const std::string& decoy) {
         ASSERT_EQ(rmdir(path.c_str()), 0);
         ASSERT_EQ(symlink(decoy.c_str(), path.c_str()), 0);
       }},
      {"a directory others can enter",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(chmod(path.c_str(), 0755), 0);
       }},
      {"a directory of another user",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"nothing", [](const std::string& path, const std::string&) { rmdir(path.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kept = MountData();
    ASSERT_TRUE(browser_->UmountShare(filesrv_, u"DATA").Empty());
    c.plant(kept, decoy.path());
    const std::string fresh = MountData();
    EXPECT_NE(fresh, kept);
    EXPECT_EQ(fresh.rfind("/tmp/.mnt_net_", 0), 0u) << fresh;
    EXPECT_TRUE(IsPrivateDir(fresh));
    EXPECT_EQ(MountSourceOn(fresh), kDataMount);
    EXPECT_EQ(net_->Runs().back()[4], fresh);
    EXPECT_EQ(MountSourceOn(decoy.path()), "");
    EXPECT_EQ(MountSourceOn(kept), "");
    ASSERT_TRUE(browser_->UmountShare(filesrv_, u"DATA").Empty());
    // What was planted is left as it is; the test clears it.
    unlink(kept.c_str());
    rmdir(kept.c_str());
  }
}

TEST_F(SmbMountNamespace, AnUnmountThatFailsKeepsTheShareMounted) {
  const std::string path = MountData();
  // A tmpfs over /tmp hides the mount point, so the unmount cannot find it.
  ASSERT_EQ(mount("ovq_cover", "/tmp", "tmpfs", 0, "size=64k"), 0);
  const Common::Error error = browser_->UmountShare(filesrv_, u"DATA");
  ASSERT_EQ(umount2("/tmp", 0), 0);
  EXPECT_EQ(error.Code(), 0x40011u);
  EXPECT_TRUE(Data()->mounted);
  EXPECT_EQ(MountSourceOn(path), kDataMount);

  // Still known as mounted: the next mount only counts, the next unmount works.
  EXPECT_EQ(MountData(), path);
  EXPECT_EQ(Runs("mount"), 1);
  EXPECT_TRUE(browser_->UmountShare(filesrv_, u"DATA").Empty());
  EXPECT_EQ(MountSourceOn(path), "");
  EXPECT_FALSE(Data()->mounted);
}

TEST_F(SmbMountNamespace, UnmountingThroughASymbolicLinkLeavesTheTargetMounted) {
  TempDir target, links;
  ASSERT_EQ(mount("ovq_target", target.path().c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string link = links / "link";
  ASSERT_EQ(symlink(target.path().c_str(), link.c_str()), 0);
  const unsigned both = LinuxEx::kUmountForce | LinuxEx::kUmountRetryBusy;
  EXPECT_FALSE(LinuxEx::UmountWithRetries(link, both));
  EXPECT_EQ(MountSourceOn(target.path()), "ovq_target");
  EXPECT_TRUE(LinuxEx::UmountWithRetries(target.path(), both));
  EXPECT_EQ(MountSourceOn(target.path()), "");
}

}  // namespace
