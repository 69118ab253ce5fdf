// The scan of /proc for what other processes hold: one walk of every
// process's descriptors (and, where asked, its shared mappings), which the
// checks of outputs, of devices held open and of FUSE servers share.
#include "staged_output/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "staged_output/medium.h"

namespace StagedOutput {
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

// A mapping of /proc/PID/maps ("ADDRESS PERMS OFFSET MAJ:MIN INODE
// [PATH]") that is shared and may write its file: writable now, or shared
// over a descriptor opened for writing, which mprotect may make writable
// (the kernel's "mw" flag, which /proc/PID/smaps alone shows). `st` gets
// the file as stat gives it where its path still leads to it, else a
// regular file of the line's device and inode.
struct MapLine {
  std::string range, perms, shown;
  struct stat st {};
};

// `sharedOnly` false: a private mapping too.
bool ParseMapLine(const std::string& line, MapLine* m, bool sharedOnly) {
  std::istringstream fields(line);
  std::string offset, device;
  unsigned long long inode = 0;
  if (!(fields >> m->range >> m->perms >> offset >> device >> inode) || m->perms.size() < 4 ||
      (sharedOnly && m->perms[3] != 's') || inode == 0)
    return false;
  unsigned maj = 0, min = 0;
  if (std::sscanf(device.c_str(), "%x:%x", &maj, &min) != 2) return false;
  std::getline(fields >> std::ws, m->shown);
  const dev_t dev = makedev(maj, min);
  if (m->shown.empty() || m->shown[0] != '/' || stat(m->shown.c_str(), &m->st) != 0 ||
      m->st.st_dev != dev || m->st.st_ino != static_cast<ino_t>(inode)) {
    m->st = {};
    m->st.st_dev = dev;
    m->st.st_ino = static_cast<ino_t>(inode);
    m->st.st_mode = S_IFREG;
  }
  return true;
}

// The address ranges of process `pid` whose mappings may write, as the
// "VmFlags:" lines of /proc/PID/smaps say ("mw").
std::vector<std::string> MayWriteRanges(const std::string& pid) {
  std::vector<std::string> ranges;
  std::ifstream in("/proc/" + pid + "/smaps");
  std::string range;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if ((line + " ").find(" mw ") != std::string::npos) ranges.push_back(range);
    } else if (const size_t space = line.find(' ');
               space != std::string::npos && line.find('-') < space && line.find(':') > space) {
      range = line.substr(0, space);
    }
  }
  return ranges;
}

// The mappings of process `pid` of a file `wanted` takes that `mappings`
// asks for, appended to `found`; false where they cannot be read. A
// process the kernel lets this one not trace shows neither its mappings
// nor where its descriptors lead.
bool FileMappings(const std::string& pid, const std::function<bool(const struct stat&)>& wanted,
                  Mappings mappings, std::vector<Reached>* found) {
  std::ifstream in("/proc/" + pid + "/maps");
  if (!in.is_open()) return errno == ENOENT;
  std::vector<MapLine> unsure;  // shared, not writable now: asked of smaps
  for (std::string line; std::getline(in, line);) {
    MapLine m;
    if (!ParseMapLine(line, &m, mappings != Mappings::kAll) || !wanted(m.st)) continue;
    if (mappings != Mappings::kAll && m.perms[1] != 'w') {
      unsure.push_back(m);
      continue;
    }
    found->push_back({pid, m.shown, m.st, {}, true});
  }
  if (unsure.empty()) return true;
  const std::vector<std::string> mayWrite = MayWriteRanges(pid);
  for (const MapLine& m : unsure)
    for (const std::string& range : mayWrite)
      if (range == m.range) found->push_back({pid, m.shown, m.st, {}, true});
  return true;
}

}  // namespace

std::vector<Reached> OtherProcessesReach(const std::function<bool(const struct stat&)>& wanted,
                                         Mappings mappings, bool* complete) {
  std::vector<Reached> found;
  *complete = EveryProcessInSight();
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    *complete = false;
    return found;
  }
  while (const dirent* p = readdir(proc)) {
    const std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const std::string fds = "/proc/" + pid + "/fd/";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) {
      // A process that ended meanwhile holds nothing; one whose
      // descriptors are closed to this one may hold anything.
      if (errno != ENOENT) *complete = false;
      continue;
    }
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char target[PATH_MAX];
      const ssize_t n = readlink((fds + e->d_name).c_str(), target, sizeof target - 1);
      // A descriptor closed meanwhile held nothing; one the kernel will not
      // show this process may hold anything (admitted only of a process
      // the machine's own root may not trace either).
      if (n < 0 && (errno == EACCES || errno == EPERM) && !SeesHiddenProcesses()) *complete = false;
      if (n < 1 || target[0] != '/') continue;
      Reached r;
      r.pid = pid;
      r.shown.assign(target, static_cast<size_t>(n));
      if (stat((fds + e->d_name).c_str(), &r.st) != 0 || !wanted(r.st)) continue;
      std::ifstream info("/proc/" + pid + "/fdinfo/" + e->d_name);
      for (std::string line; std::getline(info, line);) r.info.push_back(line);
      found.push_back(std::move(r));
    }
    closedir(dir);
    // A process hidden so from the machine's own root too is passed over
    // (the first process of some containers); from any other, it makes
    // the scan incomplete.
    if (mappings != Mappings::kNone && !FileMappings(pid, wanted, mappings, &found) &&
        !SeesHiddenProcesses())
      *complete = false;
  }
  closedir(proc);
  return found;
}

std::string OwnDescriptors(const std::function<bool(const struct stat&)>& wanted, bool forWriting) {
  std::string own;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "";
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (stat((std::string("/proc/self/fd/") + e->d_name).c_str(), &st) != 0 || !wanted(st))
      continue;
    // The open's flags (octal) in its fdinfo; one whose flags cannot be
    // read is taken for a writer.
    bool writing = true;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);)
      if (unsigned long flags = 0; std::sscanf(line.c_str(), "flags: %lo", &flags) == 1)
        writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing || !forWriting) own += (own.empty() ? "" : ", ") + std::string(e->d_name);
  }
  closedir(dir);
  return own;
}

std::string ProcessName(const std::string& pid) {
  std::string comm;
  std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
  return comm.empty() ? std::string(kUnseenProcess) : comm + " (process " + pid + ")";
}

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

}  // namespace StagedOutput
