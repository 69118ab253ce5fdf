// Fuzzes the disk support's reading of the kernel's lists and the volume
// tools' output: the bytes, cut at NUL bytes, become /proc/devices,
// /proc/partitions, /proc/mdstat, /proc/mounts and the output of every
// volume tool (a script that prints one file), and the caches are refreshed
// from them, with the dmsetup queries on top. Nothing may read or write out
// of bounds, and what the caches hold must meet their grammar.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "linux/disk_support.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Write(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

struct Machine {
  std::string dir;
  std::map<std::string, std::string> tools;
  Machine() {
    char pattern[] = "/tmp/ov_fuzz_volumes_XXXXXX";
    dir = mkdtemp(pattern);
    for (const char* sub : {"/root", "/root/proc", "/root/dev", "/root/dev/mapper", "/root/sys"})
      mkdir((dir + sub).c_str(), 0755);
    const std::string tool = dir + "/tool";
    Write(tool, "#!/bin/sh\nexec cat " + dir + "/output\n");
    chmod(tool.c_str(), 0755);
    for (const char* name : {"dmsetup", "lvm", "mdadm", "dmraid", "drbdadm", "powermt"})
      tools[name] = tool;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine* machine = new Machine();
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    const size_t nul = input.find('\0', start);
    if (nul == std::string::npos) break;
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  const std::string output = input.substr(std::min(start, input.size()));
  parts.resize(4);
  const std::string& root = machine->dir + "/root";
  Write(root + "/proc/devices", parts[0]);
  Write(root + "/proc/partitions", parts[1]);
  Write(root + "/proc/mdstat", parts[2]);
  Write(root + "/proc/mounts", parts[3]);
  Write(machine->dir + "/output", output);

  LinuxEx::DiskSupportSetup setup;
  setup.root = root;
  setup.tools = LinuxEx::ToolTable(machine->tools);
  setup.kernel_release = "6.1.0";
  LinuxEx::DiskSupport support(std::move(setup));
  MutexHold hold(support.DiskSupportMutex());
  support.CacheMPathStructure();
  const LinuxEx::VolumeCaches& caches = support.Caches();
  for (const auto& [name, device] : caches.partition_list)
    Check(!name.empty() && name.size() <= 63);
  for (const auto& [device, identity] : caches.lvm_volume_info)
    Check(identity.volume_uuid.find('-') == std::string::npos &&
          identity.group_uuid.find('-') == std::string::npos);
  for (const auto& [device, level] : caches.md_raid_levels) Check(level >= 1 && level <= 8);
  for (const auto& [backing, list] : support.GetLinearMappings())
    for (const LinuxEx::MappedDevice& entry : list) Check(entry.backing == backing);
  LinuxEx::DeviceNumber device = 0;
  (void)support.GetMappedDeviceId("x", device);
  return 0;
}
