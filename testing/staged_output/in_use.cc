// The check of a destination written in place against the mounts of this
// namespace and the block devices the kernel holds.
#include "staged_output/in_use.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <vector>

#include "staged_output/fuse_server.h"
#include "staged_output/medium.h"
#include "staged_output/processes.h"
#include "staged_output/writers.h"

namespace StagedOutput {
namespace {

// The kernel's name of the block device `d` ("loop5", "loop5p1"); "" when
// it has none.
std::string KernelName(dev_t d) {
  char* real = realpath(
      ("/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d))).c_str(),
      nullptr);
  if (real == nullptr) return "";
  const std::string path = real;
  free(real);
  return path.substr(path.find_last_of('/') + 1);
}

// The devices that hold the device `name` for themselves, as sysfs lists
// them ("dm-0, md0"); "" when none.
std::string Holders(const std::string& name) {
  std::string holders;
  DIR* dir = opendir(("/sys/class/block/" + name + "/holders").c_str());
  if (dir == nullptr) return holders;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') holders += (holders.empty() ? "" : ", ") + std::string(e->d_name);
  closedir(dir);
  return holders;
}

// The device number sysfs gives the block device of the folder `sys`.
bool SysDevice(const std::string& sys, dev_t* d) {
  std::ifstream in(sys + "/dev");
  unsigned maj = 0, min = 0;
  char colon = 0;
  if (!(in >> maj >> colon >> min) || colon != ':') return false;
  *d = makedev(maj, min);
  return true;
}

// The devices whose exclusive claims exclude one of the block device
// `name`: the whole disk of a partition, or the partitions of a disk. The
// kernel refuses to claim a partition while another holder has its disk,
// and a disk while one of its partitions is claimed.
std::vector<dev_t> ClaimNeighbours(const std::string& name) {
  std::vector<dev_t> devices;
  const std::string sys = "/sys/class/block/" + name;
  dev_t d = 0;
  if (access((sys + "/partition").c_str(), F_OK) == 0) {
    if (SysDevice(sys + "/..", &d)) devices.push_back(d);
    return devices;
  }
  DIR* dir = opendir(sys.c_str());
  if (dir == nullptr) return devices;
  while (const dirent* e = readdir(dir)) {
    const std::string part = sys + "/" + e->d_name;
    if (e->d_name[0] != '.' && access((part + "/partition").c_str(), F_OK) == 0 &&
        SysDevice(part, &d))
      devices.push_back(d);
  }
  closedir(dir);
  return devices;
}

// Whether the kernel holds the block device `d` (named `name`) for itself:
// an exclusive open is refused with EBUSY while a file system, a mapped
// device or another exclusive opener has it, whatever namespace mounted
// it; where no node of it can be opened, whether sysfs names a holder.
// `keep`: a device found free stays claimed by this process until it ends,
// so that the kernel refuses a mount of it (or a mapped device over it)
// while the run writes; the check and the claim are one step, with no
// moment between them for a mount to come in.
bool Claimed(dev_t d, const std::string& name, bool keep) {
  // The devices this process claimed: asked again (the check at the end of
  // a run), its own claim is no one else's.
  static std::set<dev_t> claimedHere;
  if (claimedHere.count(d) != 0) return false;
  const std::string node = "/dev/" + name;
  struct stat st {};
  if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == d) {
    const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      if (keep)
        claimedHere.insert(d);  // held open, and so claimed, to the end of the process
      else
        close(fd);
      return false;
    }
    // Refused only for this process's own claim of the disk or of one of
    // its partitions: while that claim stands no one else can claim the
    // device, and had anyone claimed it first, this process's claim would
    // have been refused itself.
    if (errno == EBUSY) {
      const std::vector<dev_t> neighbours = ClaimNeighbours(name);
      return std::none_of(neighbours.begin(), neighbours.end(),
                          [](dev_t n) { return claimedHere.count(n) != 0; });
    }
  }
  return !Holders(name).empty();
}

// The option of a mount's `options` that names the block device `d` by a
// path ("logdev", "rtdev"); "" when none does.
std::string OptionNaming(const std::string& options, dev_t d) {
  size_t at = 0;
  while (at <= options.size()) {
    const size_t end = std::min(options.find(',', at), options.size());
    const std::string option = options.substr(at, end - at);
    const size_t eq = option.find('=');
    struct stat st {};
    if (eq != std::string::npos && eq + 1 < option.size() && option[eq + 1] == '/' &&
        stat(option.c_str() + eq + 1, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == d)
      return option.substr(0, eq);
    at = end + 1;
  }
  return "";
}

// The 1024 bytes of an ext2/3/4 superblock of the block device `node`
// (its magic checked); false when it holds none or cannot be read.
bool ExtSuperblock(const std::string& node, unsigned char (*sb)[1024]) {
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool read = pread(fd, *sb, sizeof *sb, 1024) == static_cast<ssize_t>(sizeof *sb);
  close(fd);
  return read && (*sb)[0x38] == 0x53 && (*sb)[0x39] == 0xEF;
}

// The mount of `mounts` whose ext3/4 volume keeps its journal on the
// block device `name` (an external journal, which the kernel claims for
// the volume without naming it in the mount's options): its journal's
// UUID is the journal device's; null when none.
const MountEntry* ExternalJournalOf(const std::string& name,
                                    const std::vector<MountEntry>& mounts) {
  constexpr unsigned kJournalDev = 0x8;  // incompatible feature of a journal device
  constexpr unsigned kHasJournal = 0x4;  // compatible feature
  unsigned char journal[1024];
  if (!ExtSuperblock("/dev/" + name, &journal) || (journal[0x60] & kJournalDev) == 0)
    return nullptr;
  for (const MountEntry& m : mounts) {
    unsigned char sb[1024];
    const std::string volume = KernelName(m.device);
    if ((m.type != "ext3" && m.type != "ext4") || volume.empty() ||
        !ExtSuperblock("/dev/" + volume, &sb) || (sb[0x5C] & kHasJournal) == 0)
      continue;
    // s_journal_uuid at 0xD0 against the journal device's s_uuid at 0x68.
    if (std::equal(sb + 0xD0, sb + 0xE0, journal + 0x68)) return &m;
  }
  return nullptr;
}

// The block devices other processes hold open, each with how a message
// names one process holding it ("tail (process 12)"); `complete` false when
// some process's descriptors could not be read.
std::vector<std::pair<dev_t, std::string>> DevicesOpenElsewhere(bool* complete) {
  std::vector<std::pair<dev_t, std::string>> open;
  const auto device = [](const struct stat& st) { return S_ISBLK(st.st_mode); };
  for (const Reached& r : OtherProcessesReach(device, Mappings::kNone, complete))
    if (std::none_of(open.begin(), open.end(),
                     [&](const auto& o) { return o.first == r.st.st_rdev; }))
      open.push_back({r.st.st_rdev, ProcessName(r.pid)});
  return open;
}

// Why the file or device `path` (whose bytes are `own`) may be held by a
// process this one cannot see ("it is open elsewhere"); "" when no other
// process has it open. The kernel grants a write lease only on a file no
// other descriptor has open, loop devices' included (a file the lease
// cannot be asked of, another user's or on a file system without leases,
// cannot be told); a device is looked for among the descriptors of every
// process, through any device over the same bytes.
std::string OpenElsewhere(const std::string& path, const struct stat& st,
                          const std::vector<Extent>& own) {
  if (S_ISBLK(st.st_mode)) {
    bool complete = false;
    for (const auto& [device, holder] : DevicesOpenElsewhere(&complete))
      if (Common(DeviceBytes(device), own) != nullptr) return "it is open in " + holder;
    return complete ? "" : "whether it is open elsewhere cannot be told";
  }
  switch (OpenersOf(path)) {
    case Openers::kNone:
      return "";
    case Openers::kOthers: {
      if (const std::string loops = LoopDevicesOver(own); !loops.empty())
        return "it is held open by the loop device " + loops;
      // The lease meets this process's own descriptors too: one it was
      // given (`3<>x.img`) is the run's own, as its hold of the output
      // takes it (writers.h), where a scan of every other process finds
      // none that has the file open or mapped; where /proc cannot show
      // them all, whether one shares it cannot be told.
      const auto same = [&](const struct stat& other) {
        return S_ISREG(other.st_mode) && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
      };
      const std::string given = OwnDescriptors(same, false);
      if (given.empty()) return "it is open elsewhere";
      bool complete = false;
      const std::vector<Reached> others = OtherProcessesReach(same, Mappings::kAll, &complete);
      if (!others.empty()) return "it is open in " + ProcessName(others.front().pid);
      if (complete) return "";
      return "whether another process shares the descriptor " + given +
             " this run was given of it cannot be told (/proc does not show every process)";
    }
    default:
      return "whether it is open elsewhere cannot be told";
  }
}

// The extents of `bytes` that name one holder for certain: not what a
// FUSE volume out of sight lies on, nor a file of an unknown device or
// inode.
std::vector<Extent> Certain(const std::vector<Extent>& bytes) {
  std::vector<Extent> certain;
  for (const Extent& e : bytes)
    if (e.holder != Extent::Holder::kUnseen && !e.anyDevice && !e.anyInode) certain.push_back(e);
  return certain;
}

// The swap file or device whose bytes meet `own`, as /proc/swaps names it
// (its spaces written as \040); "" when none. The kernel refuses every
// write to an active swap area.
std::string SwapOver(const std::vector<Extent>& own) {
  std::ifstream in("/proc/swaps");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find_first_of(" \t"));
    for (size_t at; (at = name.find("\\040")) != std::string::npos;) name.replace(at, 4, " ");
    const Holding swap = Resolve(name);
    if (swap.known && Common(swap.own, own) != nullptr) return name;
  }
  return "";
}

}  // namespace

std::string MountedOver(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0 || (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0)
    return "";
  for (const MountEntry& m : Mounts())
    if (m.id == sx.stx_mnt_id)
      return path + " is mounted at " + m.point + " (" + m.root + " of " + m.source +
             ", bound there)";
  return path + " is a mount point this process cannot name";
}

std::string InUse(const std::string& path, bool inPlace, bool* swapSpace) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) return "";
  const Holding target = Resolve(path);
  if (!target.known) return "";
  if (const std::string swap = SwapOver(target.own); !swap.empty()) {
    if (swapSpace != nullptr) *swapSpace = true;
    return path + " is in use as swap space (" + swap + ")";
  }
  // The mounts of this namespace first, which a message can name.
  std::string unseen, unseenWhy;
  for (const MountEntry& mount : Mounts()) {
    const std::vector<Extent> bytes = MountedBytes(mount.device, mount.point);
    const Extent* met = Common(bytes, target.own);
    if (met == nullptr) continue;
    if (met->holder == Extent::Holder::kUnseen) {
      // A volume the kernel mounted from a device over a file of such a
      // FUSE volume (a loop device) writes through it, whether or not
      // anything has the served file open: it may be any file.
      if (const std::string name = KernelName(mount.device);
          !name.empty() && !IsFuseType(mount.type))
        return path + " may be what " + met->shown + " serves /dev/" + name + " from, which is " +
               "mounted at " + mount.point + ": its backing cannot be seen (" + met->name + ")";
      if (unseen.empty()) {
        unseen = met->shown;
        unseenWhy = met->name;
      }
      continue;
    }
    std::string through;
    if (const std::string name = KernelName(mount.device); !name.empty()) {
      through = "/dev/" + name;
    } else if (const FuseServer server = ServerOf(mount.device); server.seen) {
      through = "the FUSE server " + server.shown;
    } else {
      // A btrfs volume: the member device whose bytes meet the path's.
      for (const auto& [device, name] : BlockDevices())
        if (through.empty() && Common(DeviceBytes(device), target.own) != nullptr &&
            Common(DeviceBytes(device), bytes) != nullptr)
          through = "/dev/" + name;
      if (through.empty()) through = met->shown;
    }
    return path + " is mounted at " + mount.point + " through " + through;
  }
  // Then the FUSE volumes mounted where this process cannot see them (in
  // another mount namespace), found by their servers' descriptors of
  // /dev/fuse: what such a server holds is written under its volume too.
  const std::vector<MountEntry> seen = Mounts();
  for (const dev_t connection : Connections()) {
    if (std::any_of(seen.begin(), seen.end(),
                    [&](const MountEntry& m) { return m.device == connection; }))
      continue;
    const std::vector<Extent> bytes = ServedBytes(connection);
    const Extent* met = Common(bytes, target.own);
    // One that holds nothing between requests is not counted: out of the
    // sight of whoever mounted it, it would hold back every in-place write
    // onto a file or device that any process has open.
    if (met == nullptr || met->holder == Extent::Holder::kUnseen) continue;
    return path + " is what the FUSE server " + ServerOf(connection).shown +
           " serves a volume from, mounted where this process cannot see it";
  }
  // Then any device over the same bytes that the kernel holds: a device a
  // mount names among its options (an external log), one mounted in
  // another namespace, or one under a mapped device.
  const std::vector<MountEntry>& mounts = seen;
  for (const auto& [device, name] : BlockDevices()) {
    const std::vector<Extent> bytes = DeviceBytes(device);
    if (Common(bytes, target.own) == nullptr) continue;
    // Only a device known to lie over the destination is held to the end
    // of the run; one that may only (through a FUSE volume out of sight, or
    // a file known by its inode alone) is asked and let go, so that a run
    // never holds every device of the machine against other mounts.
    if (!Claimed(device, name, inPlace && Common(Certain(bytes), Certain(target.own)) != nullptr))
      continue;
    for (const MountEntry& mount : mounts)
      if (const std::string option = OptionNaming(mount.options, device); !option.empty())
        return path + " is mounted at " + mount.point + " through /dev/" + name + " (its " +
               option + ")";
    if (const MountEntry* mount = ExternalJournalOf(name, mounts))
      return path + " is mounted at " + mount->point + " through /dev/" + name +
             " (its external journal)";
    const std::string holders = Holders(name);
    if (holders.empty()) {
      // An exclusive opener in sight (another run writing it) is named.
      bool complete = false;
      for (const auto& [open, holder] : DevicesOpenElsewhere(&complete))
        if (open == device)
          return path + " is held by the kernel through /dev/" + name +
                 " (opened exclusively; it is open in " + holder + ")";
    }
    return path + " is held by the kernel through /dev/" + name +
           (holders.empty() ? " (mounted where this process cannot see it, or opened exclusively)"
                            : " (held by " + holders + ")");
  }
  if (unseen.empty() || !inPlace) return "";
  const std::string because = OpenElsewhere(path, st, target.own);
  if (because.empty()) return "";
  return path + " may be what " + unseen + " is served from: " + unseenWhy + ", and " + because;
}

}  // namespace StagedOutput
