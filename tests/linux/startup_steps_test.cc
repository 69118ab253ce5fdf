// Start-up steps over a test root: modprobe by argument vector, the snapshot
// module in the kernel's list, the control node made and opened (status 1
// for other users, 2 for root when it cannot be opened, and the reason
// kept), the lock directories, and the single slow-enumeration trace.
#include "linux/startup_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/trace.h"
#include "device_test_support.h"
#include "linux_test_support.h"

namespace {

using linux_test::ReadFile;
using linux_test::WriteFile;

int64_t g_now = 0;
int64_t FakeClock() {
  return g_now;
}

struct Traced {
  uint32_t code;
  std::string function;
  uint64_t time;
  std::string names;
};
std::vector<Traced> g_traced;
void IgnoreStepText(void*, int32_t, uint32_t, uint32_t, const char16_t*) {}
void KeepError(void*, int32_t, const Common::Error& error) {
  const Common::ErrorRecord* record = error.Record();
  g_traced.push_back({error.Code(), record->NarrowParam("function"), record->NumberParam("time"),
                      record->ParamNames()});
}

class StartupStepsTest : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    for (const char* sub : {"dev", "proc", "etc/modprobe.d", "bin"})
      std::filesystem::create_directories(dir / sub);
  }
  std::unique_ptr<LinuxEx::DiskSupport> Support(const std::string& modprobe = "") {
    LinuxEx::DiskSupportSetup setup = MakeSetup();
    setup.clock = &FakeClock;
    setup.kernel_release = "6.1.0";
    setup.tools = LinuxEx::ToolTable(std::map<std::string, std::string>{
        {"modprobe", modprobe.empty() ? "/nonexistent/modprobe" : modprobe}});
    return std::make_unique<LinuxEx::DiskSupport>(setup);
  }
  // A modprobe that records its arguments one a line.
  std::string FakeModprobe() {
    const std::string path = dir / "bin/modprobe";
    WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> '" + (dir / "args") +
                        "'\nexit 3\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  mode_t NodeType() {
    struct stat st;
    if (lstat((dir / "dev/hookctl").c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
  }
};

TEST_F(StartupStepsTest, ModprobeByArgumentVector) {
  auto missing = Support();
  EXPECT_NE(LinuxEx::LoadKernelModule(*missing, "edd"), 0);
  auto support = Support(FakeModprobe());
  EXPECT_EQ(LinuxEx::LoadKernelModule(*support, "blkhook26; touch x"), 3);
  EXPECT_EQ(LinuxEx::LoadKernelModule(*support, "-r"), -1);
  EXPECT_EQ(LinuxEx::LoadKernelModule(*support, ""), -1);
  WriteFile(dir / "etc/modprobe.d/unsupported-modules", "");
  EXPECT_EQ(LinuxEx::LoadKernelModule(*support, "blkhook"), 3);
  EXPECT_EQ(ReadFile(dir / "args"), "blkhook26; touch x\n--allow-unsupported-modules\nblkhook\n");
}

TEST_F(StartupStepsTest, SnapshotModuleInTheKernelList) {
  auto support = Support(FakeModprobe());
  EXPECT_FALSE(LinuxEx::EnsureBlkHookModule(*support));
  EXPECT_EQ(ReadFile(dir / "args"), "blkhook26\n");
  WriteFile(dir / "proc/modules", "loop 32768 0 - Live 0x0\nxblkhook 1 0\n");
  EXPECT_FALSE(LinuxEx::EnsureBlkHookModule(*support));
  WriteFile(dir / "proc/modules", "loop 32768 0 - Live 0x0\nblkhook26 4096 0 - Live 0x0\n");
  EXPECT_TRUE(LinuxEx::EnsureBlkHookModule(*support));
}

TEST_F(StartupStepsTest, ControlNodeFifoOrCharacterDevice) {
  auto support = Support();
  // No module: a FIFO is made and opened.
  ASSERT_TRUE(LinuxEx::PrepareControlNode(*support, false));
  EXPECT_EQ(NodeType(), static_cast<mode_t>(S_IFIFO));
  int status = 0;
  LinuxEx::OpenControlDevice(*support, false, status);
  EXPECT_GE(support->ControlFd(), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(support->ControlFailure().step.empty());
  EXPECT_FALSE(support->RunsWithoutControlDevice());
  EXPECT_TRUE(fcntl(support->ControlFd(), F_GETFD) & FD_CLOEXEC);
  close(support->ControlFd());
  // Module loaded: the FIFO gives way to the character device 127:0.
  ASSERT_TRUE(LinuxEx::PrepareControlNode(*support, true));
  struct stat st;
  ASSERT_EQ(lstat((dir / "dev/hookctl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(127, 0));
  // A regular file there is replaced as well.
  std::filesystem::remove(dir / "dev/hookctl");
  WriteFile(dir / "dev/hookctl", "x");
  ASSERT_TRUE(LinuxEx::PrepareControlNode(*support, false));
  EXPECT_EQ(NodeType(), static_cast<mode_t>(S_IFIFO));
  // A path that cannot be examined stops the start-up, with its reason.
  std::filesystem::remove(dir / "dev/hookctl");
  std::filesystem::remove(dir / "dev");
  WriteFile(dir / "dev", "not a directory");
  EXPECT_FALSE(LinuxEx::PrepareControlNode(*support, false));
  EXPECT_EQ(support->ControlFailure().Describe(),
            "cannot examine " + (dir / "dev/hookctl") + ": Not a directory");
}

// A node that cannot be opened: without the module the support runs without
// it (status 2 for root, 1 for another user), with the module loaded it goes
// on without a descriptor and lists only drives; the reason is kept either
// way, the failure to make the node when that is why it is missing.
TEST_F(StartupStepsTest, ControlDeviceThatCannotBeOpened) {
  auto support = Support();
  const std::string node = dir / "dev/hookctl";
  int status = 0;
  LinuxEx::OpenControlDevice(*support, false, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(support->ControlFd(), -1);
  EXPECT_TRUE(support->RunsWithoutControlDevice());
  EXPECT_EQ(support->ControlFailure().Describe(),
            "cannot open " + node + ": No such file or directory");
  status = 0;
  support->ControlFailure() = {"make", node, EPERM};
  LinuxEx::OpenControlDevice(*support, true, status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(support->RunsWithoutControlDevice());
  EXPECT_EQ(support->ControlFailure().Describe(),
            "cannot make " + node + ": Operation not permitted");
  // Another user: status 1 (checked in a child that gives up root).
  ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
  support->SetControlFd(-1);
  const std::string reason = "cannot open " + node + ": Permission denied";
  EXPECT_EQ(linux_test::ExitCodeAsOtherUser([&] {
              int child_status = 0;
              LinuxEx::OpenControlDevice(*support, false, child_status);
              const bool told = support->ControlFailure().Describe() == reason;
              return support->RunsWithoutControlDevice() && told ? child_status : 100;
            }),
            1);
}

TEST_F(StartupStepsTest, LockDirectories) {
  const std::string var = dir / "var";
  EXPECT_TRUE(LinuxEx::CheckCreateDir(var));
  WriteFile(var + "/lock", "a file");
  EXPECT_TRUE(LinuxEx::CheckCreateDir(var + "/lock"));
  EXPECT_TRUE(std::filesystem::is_directory(var + "/lock"));
  EXPECT_TRUE(LinuxEx::CheckCreateDir(var + "/lock"));
  EXPECT_FALSE(LinuxEx::CheckCreateDir(dir / "missing/lock"));
}

TEST_F(StartupStepsTest, OneTraceForASlowEnumeration) {
  Common::SetTraceLevel(1);
  Common::RegisterTraceCallbacks(IgnoreStepText, nullptr, KeepError);
  g_traced.clear();
  {
    auto support = Support();
    g_now = 1'000'999;
    EXPECT_TRUE(LinuxEx::LogExecTime(*support, true, 940'000));  // 60 whole seconds
    EXPECT_TRUE(g_traced.empty());
    g_now = 1'061'000;
    EXPECT_FALSE(LinuxEx::LogExecTime(*support, false, 1'000'500));  // 61
    ASSERT_EQ(g_traced.size(), 1u);
    EXPECT_EQ(g_traced[0].code, 0x59000Eu);
    EXPECT_EQ(g_traced[0].function, "LoadMaps");
    EXPECT_EQ(g_traced[0].time, 61u);
    EXPECT_EQ(g_traced[0].names, "function,time,$module");
    g_now = 9'000'000;
    LinuxEx::LogExecTime(*support, true, 0);
    EXPECT_EQ(g_traced.size(), 1u);
  }
  Common::UnregisterTraceCallbacks(IgnoreStepText);
  Common::SetTraceLevel(2);
}

}  // namespace
