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
#include "staged_output/processes.h"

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

// The connection a descriptor of /dev/fuse serves, as its fdinfo lines
// name it (the kernel's packing of the volume's device number, major above
// bit 20); false when the kernel does not say.
bool ConnectionOf(const std::vector<std::string>& info, dev_t* connection) {
  for (const std::string& line : info) {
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

// Read from /proc now.
FuseDescriptors ScanDescriptors() {
  FuseDescriptors d;
  for (const Reached& r : OtherProcessesReach(IsFuseDevice, Mappings::kNone, &d.complete)) {
    FuseDescriptor one;
    one.pid = r.pid;
    one.named = ConnectionOf(r.info, &one.connection);
    d.all.push_back(one);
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
