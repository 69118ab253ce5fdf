// The start-up of the disk support over a test root: the FIFO control node
// made and opened, both maps filled and the lock directories made; status 2
// for root and 1 for other users when the node cannot be opened, the reason
// kept and the support running without it; no start
// after the stopper; the optical list starting the support on first use;
// and the change handler registered with the notifier once, however often
// the support starts; two first users on two threads starting it once.
#include "linux/disk_startup.h"

#include <gtest/gtest.h>
#include <linux/cdrom.h>

#include <chrono>
#include <thread>

#include "enumeration_fixture.h"
#include "linux/change_handling.h"
#include "linux/raid_marking.h"
#include "linux/scsi_commands.h"
#include "support/eventually.h"

namespace {

using enumeration_test::EnumerationFixture;

class DiskStartupTest : public EnumerationFixture {
 protected:
  mode_t NodeType() {
    struct stat st;
    if (lstat(Node("hookctl").c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
  }
};

TEST_F(DiskStartupTest, FifoMadeBothMapsFilledLockDirectoriesMade) {
  auto& support = Support();
  Partitions("8 0 2000 sda\n8 1 1000 sda1\n");
  geometry[{8, 1}] = {1000, 2048};
  int status = -1;
  ASSERT_TRUE(LinuxEx::InitInternals(support, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(NodeType(), static_cast<mode_t>(S_IFIFO));
  const int control = support.ControlFd();
  EXPECT_GE(control, 0);
  EXPECT_TRUE(fcntl(control, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sda"}}));
  EXPECT_EQ(Names(0), (std::map<uint32_t, std::string>{{1, "sda1"}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "var/lock/subsys"));
  EXPECT_TRUE(support.Initialised());
  EXPECT_EQ(support.DiskSupportState(), 0);
  // A second start rebuilds the maps on the descriptor already open.
  support.GetDisksMap()[9] = UnixVolID(8, 99);
  ASSERT_TRUE(LinuxEx::InitInternals(support, status));
  EXPECT_EQ(support.ControlFd(), control);
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sda"}}));
}

// Without the snapshot module its control node is only a FIFO that answers
// none of the module's requests: a node that cannot be opened is reported
// (status 2 for root, 1 for other users, the reason kept with the path and
// the system's word) and the support runs without it, both maps filled.
TEST_F(DiskStartupTest, RootWithoutAUsableNodeRunsWithoutIt) {
  auto& support = Support();
  Partitions("8 0 2000 sda\n");
  std::filesystem::create_directories(dir / "dev/hookctl");  // neither FIFO nor removable
  int status = -1;
  EXPECT_TRUE(LinuxEx::InitInternals(support, status));
  EXPECT_EQ(status, 2);
  EXPECT_EQ(support.ControlFd(), -1);
  EXPECT_TRUE(support.RunsWithoutControlDevice());
  EXPECT_EQ(support.ControlFailure().Describe(),
            "cannot open " + Node("hookctl") + ": Is a directory");
  EXPECT_TRUE(support.Initialised());
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sda"}}));
  // A node that stat cannot examine stops the start-up, with its reason.
  std::filesystem::remove(dir / "dev/hookctl");
  ASSERT_EQ(symlink("hookctl", Node("hookctl").c_str()), 0);  // a loop of links
  EXPECT_FALSE(LinuxEx::InitInternals(support, status));
  EXPECT_EQ(support.ControlFailure().Describe(),
            "cannot examine " + Node("hookctl") + ": Too many levels of symbolic links");
}

TEST_F(DiskStartupTest, OtherUserWithoutAccessRunsWithStatusOne) {
  // The root is open to everybody; the FIFO only to its owner, root.
  chmod(dir.path().c_str(), 0755);
  chmod((dir / "dev").c_str(), 0755);
  ASSERT_EQ(mkfifo(Node("hookctl").c_str(), 0600), 0);
  BlockNode("sda", 8, 0);
  auto& support = Support();
  Partitions("8 0 2000 sda\n");
  const std::string reason = "cannot open " + Node("hookctl") + ": Permission denied";
  EXPECT_EQ(linux_test::ExitCodeAsOtherUser([&] {
              int status = -1;
              if (!LinuxEx::InitInternals(support, status)) return 10 + status;
              if (status != 1) return 20 + status;
              if (support.ControlFailure().Describe() != reason) return 30;
              return Names(1) == std::map<uint32_t, std::string>{{1, "sda"}} ? 0 : 40;
            }),
            0);
}

TEST_F(DiskStartupTest, NoStartAfterTheStopper) {
  auto& support = Support();
  Partitions("8 0 2000 sda\n");
  int status = -1;
  ASSERT_TRUE(LinuxEx::InitInternals(support, status));
  ASSERT_TRUE(support.HasStopper());
  // What the stopper does at exit.
  LinuxEx::StopDiskSupport(support, true, &LinuxEx::LinexHandleBlkHookNotify);
  EXPECT_EQ(support.DiskSupportState(), 2);
  support.GetDisksMap()[5] = UnixVolID(8, 80);
  status = 7;
  EXPECT_FALSE(LinuxEx::InitInternals(support, status));
  EXPECT_EQ(status, 7);
  EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sda"}, {5, ""}}));
  // A message that arrives now is dropped.
  const LinuxEx::hook_message batch[] = {{LinuxEx::kHookDiskAdded, 8, 16}, {}};
  Partitions("8 0 2000 sda\n8 16 100 sdb\n");
  LinuxEx::LinexHandleBlkHookNotify(batch, &support);
  EXPECT_EQ(support.GetDisksMap().size(), 2u);
}

TEST_F(DiskStartupTest, OpticalListStartsTheSupport) {
  device_test::LoopDevice loop(dir / "loop", 1 << 20);
  if (!loop.Ok()) GTEST_SKIP() << loop.WhyNot();
  BlockNode("sr0", loop.Major(), loop.Minor());
  canned.On(CDROM_DRIVE_STATUS, [](int, void*) { return CDS_DISC_OK; });
  canned.On(CDROM_GET_CAPABILITY, [](int, void*) { return CDC_DVD_RAM; });
  Partitions("");
  {
    // Stopped for good before it ever started: the list stays as it was.
    auto& stopped = Support();
    stopped.SetDiskSupportState(2);
    std::vector<backupmedia::MediaDeviceInfo> list(1);
    LinuxEx::EnumOpticalDevices(stopped, list);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(stopped.Initialised());
  }
  auto& support = Support();
  std::vector<backupmedia::MediaDeviceInfo> list;
  LinuxEx::EnumOpticalDevices(support, list);
  EXPECT_TRUE(support.Initialised());
  EXPECT_GE(support.ControlFd(), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, "-dev=" + Node("sr0"));
  EXPECT_EQ(list[0].kind, 134u);  // a DVD-RAM drive records
}

// Two first users at once: the second arrives while the first is inside
// the start-up (its module load, a stand-in that takes a while) and finds
// the support running when the first is done, instead of starting it again.
TEST_F(DiskStartupTest, TwoFirstUsersAtOnceStartTheSupportOnce) {
  const std::string runs = dir / "modprobe.runs";
  const std::string inside = dir / "modprobe.inside";
  Tool("modprobe", "echo run >> '" + runs + "'\ntouch '" + inside + "'\nsleep 0.3\n");
  Partitions("8 0 2000 sda\n");
  const std::function<bool(LinuxEx::DiskSupport&)> second_users[] = {
      [](LinuxEx::DiskSupport& support) {
        int status = -1;
        return LinuxEx::StartDiskSupport(support, status);
      },
      [](LinuxEx::DiskSupport& support) {
        std::vector<backupmedia::MediaDeviceInfo> list;
        LinuxEx::EnumOpticalDevices(support, list);
        MutexHold hold(support.DiskSupportMutex());
        return support.Initialised();
      },
  };
  for (size_t user = 0; user < 2; ++user) {
    SCOPED_TRACE(user == 0 ? "the start of the program's support" : "the optical list");
    unlink(runs.c_str());
    unlink(inside.c_str());
    auto& support = Support();
    bool first = false, second = false;
    std::thread first_user([&] {
      int status = -1;
      first = LinuxEx::StartDiskSupport(support, status);
    });
    ASSERT_TRUE(TestSupport::Eventually([&] { return access(inside.c_str(), F_OK) == 0; }));
    std::thread second_user([&] { second = second_users[user](support); });
    first_user.join();
    second_user.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(linux_test::ReadFile(runs), "run\n");
    EXPECT_EQ(Names(1), (std::map<uint32_t, std::string>{{1, "sda"}}));
    close(support.ControlFd());
    support.SetControlFd(-1);
  }
}

// Client notifications as the notifier delivers them.
std::vector<LinuxEx::hook_message> g_startup_delivered;
Mutex g_delivered_mutex;
void KeepStartupDelivered(const LinuxEx::hook_message* messages, void*) {
  MutexHold hold(g_delivered_mutex);
  for (; messages->code != 0; ++messages) g_startup_delivered.push_back(*messages);
}

TEST_F(DiskStartupTest, ChangeHandlerRegisteredOnceWithTheNotifier) {
  auto& support = Support(true);
  Partitions("8 0 2000 sda\n");
  g_startup_delivered.clear();
  notifier->RegisterBlkHookCallback(&KeepStartupDelivered, nullptr);
  int status = -1;
  ASSERT_TRUE(LinuxEx::InitInternals(support, status));
  ASSERT_TRUE(LinuxEx::InitInternals(support, status));
  control_fd = support.ControlFd();
  EXPECT_TRUE(notifier->ReaderRunning());
  // A message of the module reaches the handler once and goes on to the
  // clients unchanged.
  unsigned char bytes[LinuxEx::kHookMessageSize];
  LinuxEx::EncodeHookMessage({7, 8, 0}, bytes);
  ASSERT_EQ(write(support.ControlFd(), bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  for (int wait = 0; wait < 100; ++wait) {
    {
      MutexHold hold(g_delivered_mutex);
      if (!g_startup_delivered.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  MutexHold hold(g_delivered_mutex);
  ASSERT_EQ(g_startup_delivered.size(), 1u);
  EXPECT_EQ(g_startup_delivered[0], (LinuxEx::hook_message{7, 8, 0}));
}

}  // namespace
