// The disk support object: its setup, records, maps, state and tool runs.
#include "linux/disk_support.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "linux/command_runner.h"
#include "linux/device_handle.h"
#include "linux/kernel_release.h"
#include "linux/raid_marking.h"

namespace LinuxEx {

DiskSupport::DiskSupport(DiskSupportSetup setup)
    : root_(std::move(setup.root)),
      tools_(std::move(setup.tools)),
      kernel26_(LinuxEx::IsKernel26OrLater(setup.kernel_release.empty() ? RunningKernelRelease()
                                                                        : setup.kernel_release)),
      sleeper_(setup.sleeper),
      clock_(setup.clock),
      dev_dir_(root_ + "/dev/"),
      ioctl_(std::move(setup.ioctl)),
      notifier_(setup.notifier),
      detector_(std::move(setup.detector)),
      devices_(std::make_unique<DeviceRegistry>(*this)) {
  edd_.directory = root_ + (kernel26_ ? "/sys/firmware/edd/" : "/proc/bios/");
}

DiskSupport::~DiskSupport() {
  // First of all: the change handler is taken off the notifier before the
  // maps it works on go.
  stopper_.reset();
  devices_->DestroyAll();
  if (raw_.control >= 0) close(raw_.control);
}

void DiskSupport::KeepStopper(std::unique_ptr<DskSuppStopper> stopper) {
  stopper_ = std::move(stopper);
}

int SystemIoctl(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument);
}

bool DeviceSectors::Read(uint64_t first, void* buffer, uint64_t count) const {
  const uint64_t length = count * static_cast<uint64_t>(sectorSize);
  const ssize_t got =
      pread(fd, buffer, length, static_cast<off_t>(first * static_cast<uint64_t>(sectorSize)));
  return got >= 0 && static_cast<uint64_t>(got) == length;
}

UnixVolID DiskSupport::NewRecord(uint32_t major, uint32_t minor) const {
  UnixVolID record(major, minor);
  record.rw = kernel26_ ? kRoutineDirect : kRoutineBuffered;
  return record;
}

bool DiskSupport::GetEntry(uint32_t index, int disks, UnixVolID& out) {
  MutexHold hold(mutex_);
  const std::map<uint32_t, UnixVolID>& map = disks == 1 ? disks_ : vols_;
  auto it = map.find(index);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

DisksMap& DiskSupport::GetDisksMap() {
  MutexHold hold(mutex_);
  return disks_;
}

ProcDeviceMajors DiskSupport::ReadProcDevices() {
  ProcDeviceMajors majors;
  FILE* file = fopen(RootPath("/proc/devices").c_str(), "r");
  if (file == nullptr) {
    majors.mdp = mdp_major_;
    return majors;
  }
  char line[256];
  bool in_block = false;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (!in_block) {
      in_block = line[0] == '\n';
      continue;
    }
    if (strlen(line) < 5) continue;
    const char* name = line + 4;
    uint32_t* target = nullptr;
    if (strcmp(name, "mdp\n") == 0) {
      target = &majors.mdp;
    } else if (strcmp(name, "device-mapper\n") == 0) {
      target = &majors.device_mapper;
    } else if (strncmp(name, "power", 5) == 0) {
      target = &majors.power;
    } else if (strcmp(name, "virtblk\n") == 0) {
      target = &majors.virtblk;
      majors.virtblk_present = true;
    }
    int value = 0;
    if (target != nullptr && sscanf(line, "%i", &value) == 1)
      *target = static_cast<uint32_t>(value);
  }
  fclose(file);
  if (majors.mdp == 0) majors.mdp = 60;
  if (majors.device_mapper == 0) majors.device_mapper = 0xFFFFFFFFu;
  mdp_major_ = majors.mdp;
  return majors;
}

uint32_t DiskSupport::GetMdpMajor() {
  return ReadProcDevices().mdp;
}

std::string DiskSupport::ToolPath(const char* name, bool once) {
  if (once) {
    auto it = fixed_tools_.find(name);
    if (it != fixed_tools_.end()) return it->second;
  }
  std::string path;
  if (tools_.Resolve(name, path)) path.clear();
  if (once) fixed_tools_[name] = path;
  return path;
}

FILE* DiskSupport::OpenTool(const std::string& path, std::vector<std::string> args) const {
  if (path.empty()) return nullptr;
  args.insert(args.begin(), path);
  Common::Error error;
  return OpenCommandPipe(tools_, args, error);
}

int DiskSupport::RunTool(const std::string& path, std::vector<std::string> args) const {
  if (path.empty()) return -1;
  args.insert(args.begin(), path);
  Common::Error error;
  return RunCommand(tools_, args, true, error);
}

int PageSize() {
  static const int size = static_cast<int>(sysconf(_SC_PAGESIZE));
  return size;
}

char16_t* WidenAsciiCopy(const char* text, size_t length) {
  char16_t* out = new char16_t[length + 1];
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[length] = 0;
  return out;
}

}  // namespace LinuxEx
