// A machine for the enumeration tests under a test root: a partition list
// the test writes, /proc/devices, device nodes made by the enumeration
// itself, every volume tool pointed at a missing path unless the test puts
// a stand-in script there, a FIFO as the snapshot module's control device,
// canned answers of its volume-geometry request, and a clock the test sets.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "device_test_support.h"
#include "linux/device_tables.h"
#include "linux/disk_notifier.h"
#include "linux/disk_support.h"
#include "linux/hook_module.h"
#include "linux/load_maps.h"
#include "linux_test_support.h"

namespace enumeration_test {

using linux_test::WriteFile;

inline int64_t g_clock_ms = 0;
inline int64_t TestClock() {
  return g_clock_ms;
}

struct Geometry {
  uint64_t size = 0;
  uint64_t start = 0;
};

class EnumerationFixture : public device_test::DeviceFixture {
 protected:
  void SetUp() override {
    for (const char* sub : {"dev", "proc", "etc", "sys/block", "bin"})
      std::filesystem::create_directories(dir / sub);
    WriteFile(dir / "proc/devices",
              "Character devices:\n  1 mem\n\nBlock devices:\n  7 loop\n  8 sd\n");
    for (const char* tool :
         {"dmsetup", "dmraid", "lvm", "mdadm", "drbdadm", "powermt", "scsi_id", "esxcfg-vmhbadevs",
          "grub-mkdevicemap", "grub2-mkdevicemap", "modprobe", "kpartx"})
      tools[tool] = std::string("/nonexistent/") + tool;
    canned.On(LinuxEx::kHookGetVolumeInfo, [this](int, void* argument) {
      const auto* request = static_cast<const unsigned char*>(argument);
      if (on_volume_info) on_volume_info();
      auto it = geometry.find({Common::LoadLe32(request), Common::LoadLe32(request + 4)});
      if (it == geometry.end()) {
        errno = ENOTTY;
        return -1;
      }
      auto* reply =
          reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(Common::LoadLe64(request + 8)));
      Common::StoreLe64(reply + 12, it->second.size);
      Common::StoreLe64(reply + 20, it->second.start);
      return 0;
    });
    g_clock_ms = 0;
  }
  void TearDown() override {
    const int control = support ? support->ControlFd() : -1;
    support.reset();
    notifier.reset();
    if (control >= 0) close(control);
  }

  // A stand-in program: a shell script.
  void Tool(const std::string& name, const std::string& script) {
    const std::string path = dir / ("bin/" + name);
    WriteFile(path, "#!/bin/sh\n" + script, 0755);
    tools[name] = path;
  }
  LinuxEx::DiskSupport& Support(bool with_notifier = false) {
    LinuxEx::DiskSupportSetup setup = MakeSetup();
    setup.tools = LinuxEx::ToolTable(tools);
    setup.kernel_release = "6.1.0";
    setup.clock = &TestClock;
    setup.detector = detector;
    if (with_notifier) {
      // A hotplug helper named under the root keeps the reader off the
      // kernel's device events (other tests' loop devices among them).
      std::filesystem::create_directories(dir / "proc/sys/kernel");
      WriteFile(dir / "proc/sys/kernel/hotplug", "/sbin/hotplug\n");
      LinuxEx::NotifierSetup notifier_setup;
      notifier_setup.root = dir.path();
      notifier_setup.control_fd = [this] { return control_fd.load(); };
      notifier = std::make_unique<LinuxEx::DiskNotifier>(notifier_setup);
      setup.notifier = notifier.get();
    }
    support = std::make_unique<LinuxEx::DiskSupport>(setup);
    LinuxEx::DetectDevFS(*support);
    return *support;
  }
  // The control device as a FIFO, opened as the start-up would.
  void OpenControl() {
    const std::string path = dir / "dev/hookctl";
    mkfifo(path.c_str(), 0660);
    support->SetControlFd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    control_fd = support->ControlFd();
    ASSERT_GE(support->ControlFd(), 0);
  }
  void Partitions(const std::string& lines) {
    WriteFile(dir / "proc/partitions", "major minor  #blocks  name\n\n" + lines);
  }
  bool Enumerate(int disks) {
    MutexHold hold(support->DiskSupportMutex());
    support->CacheMPathStructure();
    return LinuxEx::LoadMaps(*support, disks);
  }
  // Index -> node name (the path after the device directory).
  std::map<uint32_t, std::string> Names(int disks) {
    std::map<uint32_t, std::string> names;
    const auto& map = disks == 1 ? support->GetDisksMap() : support->GetVolsMap();
    for (const auto& [index, record] : map)
      names[index] = record.device.substr(record.device.rfind('/') + 1);
    return names;
  }
  std::string Node(const std::string& name) { return dir / ("dev/" + name); }
  // A block node of `device` in the device directory.
  void BlockNode(const std::string& name, uint32_t major_number, uint32_t minor_number) {
    mknod(Node(name).c_str(), S_IFBLK | 0660, makedev(major_number, minor_number));
  }
  static dev_t DeviceOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_rdev : 0;
  }

  std::map<std::string, std::string> tools;
  std::map<std::pair<uint32_t, uint32_t>, Geometry> geometry;
  std::function<void()> on_volume_info;
  LinuxEx::FileSystemDetector detector;
  // The control descriptor as the notifier's reader sees it.
  std::atomic<int> control_fd{-1};
  std::unique_ptr<LinuxEx::DiskNotifier> notifier;
  std::unique_ptr<LinuxEx::DiskSupport> support;
};

}  // namespace enumeration_test
