// The servers of a FUSE volume, found through /proc: the descriptors of
// /dev/fuse and the connection each serves, then the files each server
// holds open or mapped.
#include "staged_output/fuse_server.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "staged_output/medium.h"

namespace StagedOutput {
namespace {

// /dev/fuse: the misc device 10:229, whatever node reaches it.
bool IsFuseDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 10 && minor(st.st_rdev) == 229;
}

bool AllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  return true;
}

std::vector<std::string> Numbered(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir))
    if (AllDigits(e->d_name)) names.push_back(e->d_name);
  closedir(dir);
  return names;
}

// The connection the descriptor `fd` of process `pid` serves, as its
// fdinfo names it (the kernel's packing of the volume's device number,
// major above bit 20); false when the kernel does not say.
bool ConnectionOf(const std::string& pid, const std::string& fd, dev_t* connection) {
  std::ifstream in("/proc/" + pid + "/fdinfo/" + fd);
  for (std::string line; std::getline(in, line);) {
    unsigned long long packed = 0;
    if (std::sscanf(line.c_str(), "fuse_connection: %llu", &packed) != 1) continue;
    *connection =
        makedev(static_cast<unsigned>(packed >> 20), static_cast<unsigned>(packed & 0xfffff));
    return true;
  }
  return false;
}

// One descriptor of /dev/fuse: the process holding it and the connection
// it serves (`named` false where the kernel does not say).
struct FuseDescriptor {
  std::string pid;
  bool named = false;
  dev_t connection = 0;
};

// The descriptors of /dev/fuse that other processes hold.
struct FuseDescriptors {
  std::vector<FuseDescriptor> all;
  // Whether every process's descriptors were read: all are in sight and
  // each could be read.
  bool complete = false;
};

// Read from /proc now. Only a descriptor whose link names a path is
// examined further: sockets, pipes and anonymous inodes are not /dev/fuse.
FuseDescriptors ScanDescriptors() {
  FuseDescriptors d;
  d.complete = EveryProcessInSight();
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : Numbered("/proc")) {
    if (pid == self) continue;
    const std::string fds = "/proc/" + pid + "/fd/";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
      if (errno != ENOENT) d.complete = false;  // not ended: not ours to see
      continue;
    }
    std::vector<std::string> open;
    while (const dirent* e = readdir(dir))
      if (AllDigits(e->d_name)) open.push_back(e->d_name);
    closedir(dir);
    for (const std::string& fd : open) {
      char target[2];
      if (readlink((fds + fd).c_str(), target, sizeof target) < 1 || target[0] != '/') continue;
      struct stat st {};
      if (stat((fds + fd).c_str(), &st) != 0 || !IsFuseDevice(st)) continue;
      FuseDescriptor one;
      one.pid = pid;
      one.named = ConnectionOf(pid, fd, &one.connection);
      d.all.push_back(one);
    }
  }
  return d;
}

// Read once for the run: the servers of its inputs and outputs outlive it.
const FuseDescriptors& Descriptors() {
  static const FuseDescriptors found = ScanDescriptors();
  return found;
}

// The processes holding /dev/fuse for the connection `volume`, or where the
// kernel names no connection, every holder of /dev/fuse; memoised, as many
// files of a run share a volume.
const std::vector<std::string>& ServingProcesses(dev_t volume) {
  static std::map<dev_t, std::vector<std::string>> known;
  auto [it, added] = known.try_emplace(volume);
  if (!added) return it->second;
  for (const FuseDescriptor& d : Descriptors().all)
    if ((!d.named || d.connection == volume) &&
        std::find(it->second.begin(), it->second.end(), d.pid) == it->second.end())
      it->second.push_back(d.pid);
  return it->second;
}

}  // namespace

std::vector<dev_t> Connections() {
  std::vector<dev_t> connections;
  for (const FuseDescriptor& d : Descriptors().all)
    if (d.named &&
        std::find(connections.begin(), connections.end(), d.connection) == connections.end())
      connections.push_back(d.connection);
  return connections;
}

namespace {

// Whether the descriptor `fd` of process `pid` was opened write-only, as
// its fdinfo's flags (octal) say; false when they cannot be read.
bool WriteOnly(const std::string& pid, const std::string& fd) {
  std::ifstream in("/proc/" + pid + "/fdinfo/" + fd);
  for (std::string line; std::getline(in, line);) {
    unsigned long flags = 0;
    if (std::sscanf(line.c_str(), "flags: %lo", &flags) == 1)
      return (flags & O_ACCMODE) == O_WRONLY;
  }
  return false;
}

std::string LinkText(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : path;
}

// The files process `pid` has mapped (a server may map its image and close
// it), as the device and inode numbers /proc/PID/maps gives.
void Mapped(const std::string& pid, std::vector<Held>* held) {
  std::ifstream in("/proc/" + pid + "/maps");
  // The index in `held` of each file mapped.
  std::map<std::pair<dev_t, ino_t>, size_t> seen;
  for (std::string line; std::getline(in, line);) {
    // ADDRESS PERMS OFFSET MAJ:MIN INODE [PATH]
    std::istringstream fields(line);
    std::string skip, perms, device, path;
    unsigned long long inode = 0;
    fields >> skip >> perms >> skip >> device >> inode;
    unsigned maj = 0, min = 0;
    if (inode == 0 || std::sscanf(device.c_str(), "%x:%x", &maj, &min) != 2) continue;
    std::getline(fields >> std::ws, path);
    Held h;
    h.st.st_dev = makedev(maj, min);
    h.st.st_ino = static_cast<ino_t>(inode);
    h.st.st_mode = S_IFREG;
    h.shown = path;
    const bool executable = perms.size() > 2 && perms[2] == 'x';
    const auto [it, added] = seen.try_emplace({h.st.st_dev, h.st.st_ino}, held->size());
    if (added) held->push_back(h);
    if (executable) (*held)[it->second].program = true;
  }
}

}  // namespace

namespace {

// Whether this process holds CAP_SYS_PTRACE in the machine's first user
// namespace, which /proc's hidepid lets see every process.
bool SeesHiddenProcesses() {
  std::ifstream status("/proc/self/status");
  unsigned long long effective = 0;
  bool read = false;
  for (std::string line; std::getline(status, line);)
    read = read || std::sscanf(line.c_str(), "CapEff: %llx", &effective) == 1;
  constexpr int kCapSysPtrace = 19;
  if (!read || (effective >> kCapSysPtrace & 1) == 0) return false;
  // The first user namespace maps every id to itself.
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 1, outside = 1, count = 0;
  return static_cast<bool>(map >> inside >> outside >> count) && inside == 0 && outside == 0 &&
         count == 4294967295ULL;
}

// Whether the /proc this process reads leaves out processes it may not
// trace: mounted with hidepid=invisible (2) or ptraceable (4), or with
// noaccess (1), under which their folders refuse to open. A process that
// sees them all anyway (CAP_SYS_PTRACE) is not kept from any.
bool ProcHidesProcesses() {
  struct statx sx {};
  const bool byId =
      statx(AT_FDCWD, "/proc", 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0;
  std::string options;
  bool found = false;
  for (const MountEntry& m : Mounts())
    if (byId ? m.id == sx.stx_mnt_id : m.point == "/proc") {
      options = "," + m.options + ",";
      found = true;
    }
  // A /proc not in this process's mount table (or no mount table at all)
  // tells nothing of its options.
  if (!found) return true;
  const size_t at = options.find(",hidepid=");
  if (at == std::string::npos) return false;
  const std::string value = options.substr(at + 9, options.find(',', at + 9) - (at + 9));
  if (value == "0" || value == "off") return false;
  return !SeesHiddenProcesses();
}

}  // namespace

bool EveryProcessInSight() {
  // The machine's first PID namespace has a number the kernel fixes.
  constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;
  struct stat ns {};
  if (stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != kInitialPidNamespace) return false;
  // /proc may still leave out processes that exist: a scan that misses
  // them would take what they hold for free, a server among them for
  // ended. The machine's first process always exists, and is listed where
  // nothing is hidden from this one.
  struct stat init {};
  return !ProcHidesProcesses() && stat("/proc/1", &init) == 0;
}

bool IsFuseType(const std::string& type) {
  return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

FuseServer ServerOf(dev_t volume) {
  FuseServer server;
  if (ServingProcesses(volume).empty()) {
    // Looked for again, afresh: the descriptors read at the run's start
    // lack a volume mounted since.
    const FuseDescriptors now = ScanDescriptors();
    server.dead =
        now.complete && std::none_of(now.all.begin(), now.all.end(), [&](const FuseDescriptor& d) {
          return !d.named || d.connection == volume;
        });
  }
  for (const std::string& pid : ServingProcesses(volume)) {
    const std::string fds = "/proc/" + pid + "/fd/";
    const std::vector<std::string> open = Numbered(fds);
    if (open.empty()) continue;  // gone, or not ours to see
    server.seen = true;
    std::string name;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    server.shown += (server.shown.empty() ? "" : ", ") + name + " (process " + pid + ")";
    for (const std::string& fd : open) {
      Held h;
      if (stat((fds + fd).c_str(), &h.st) != 0 || IsFuseDevice(h.st)) continue;
      if (!S_ISREG(h.st.st_mode) && !S_ISBLK(h.st.st_mode) && !S_ISDIR(h.st.st_mode)) continue;
      h.shown = LinkText(fds + fd);
      h.writeOnly = WriteOnly(pid, fd);
      server.held.push_back(h);
    }
    Mapped(pid, &server.held);
  }
  for (const Held& h : server.held)
    if (!h.program && !h.writeOnly) server.backed = true;
  return server;
}

}  // namespace StagedOutput
