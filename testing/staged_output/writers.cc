// The hold of an output against other writers: the locks of open file
// descriptions, write leases, and what /proc shows other processes hold.
#include "staged_output/writers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "staged_output/processes.h"

namespace StagedOutput {
namespace {

// The descriptors that hold the outputs of the process, open to its end:
// their locks go with them.
std::vector<int>& HeldDescriptors() {
  static std::vector<int> held;
  return held;
}

// The outputs checked and held, by the name the run gave: the file or
// device each name led to then, which every later open of that name for
// writing must reach again.
struct Held {
  std::string path;
  bool blockDevice = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<Extent> own;  // a block device: the bytes it read when checked
};
std::vector<Held>& HeldNames() {
  static std::vector<Held> held;
  return held;
}

// Whether the descriptor was opened for writing, as its fdinfo's flags
// (octal) say; a descriptor whose flags cannot be read is taken for one.
bool ForWriting(const Reached& d) {
  for (const std::string& line : d.info) {
    unsigned long flags = 0;
    if (std::sscanf(line.c_str(), "flags: %lo", &flags) == 1)
      return (flags & O_ACCMODE) != O_RDONLY;
  }
  return true;
}

// Whether the descriptor holds a lock for writing on its file, as its
// fdinfo's "lock:" lines show it.
bool HoldsWriteLock(const Reached& d) {
  for (const std::string& line : d.info)
    if (line.rfind("lock:", 0) == 0 && line.find(" WRITE ") != std::string::npos) return true;
  return false;
}

// Whether the extents `own` take the file or block device `st`: a file
// among them, or a device over any of their bytes.
// `known` keeps what each device was found to reach.
bool Reaches(const std::vector<Extent>& own, const struct stat& st, std::map<dev_t, bool>* known) {
  if (S_ISBLK(st.st_mode)) {
    auto [it, added] = known->try_emplace(st.st_rdev, false);
    if (added) it->second = Common(DeviceBytes(st.st_rdev), own) != nullptr;
    return it->second;
  }
  if (!S_ISREG(st.st_mode)) return false;
  for (const Extent& e : own)
    if (e.holder == Extent::Holder::kFile && (e.anyDevice || e.device == st.st_dev) &&
        (e.anyInode || e.inode == st.st_ino))
      return true;
  return false;
}

// The process that holds a lock on the file `st` as /proc shows it in
// the fdinfo of the descriptor it was taken through ("lock:  1: OFDLCK
// ADVISORY  WRITE -1 fe:00:1234 0 EOF"); "a process this one cannot see"
// when none shows it.
std::string LockHolder(const struct stat& st, const std::string& kind = "") {
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  bool complete = false;
  // The node the lock is on: a file, or a block device's node (whose
  // locks are its own, whichever device it names).
  const auto same = [&](const struct stat& other) {
    return (other.st_mode & S_IFMT) == (st.st_mode & S_IFMT) && other.st_dev == st.st_dev &&
           other.st_ino == st.st_ino;
  };
  for (const Reached& d : OtherProcessesReach(same, Mappings::kNone, &complete))
    for (const std::string& line : d.info)
      if (line.rfind("lock:", 0) == 0 && line.find(key) != std::string::npos &&
          (kind.empty() || line.find(kind) != std::string::npos))
        return ProcessName(d.pid);
  return kUnseenProcess;
}

// A range of a file a lock covers: [start, start + length), or from
// `start` to the file's end (and past it) where `length` is 0.
struct Span {
  off_t start = 0;
  off_t length = 0;
};

// The span of the bytes [start, end) of a file (end UINT64_MAX: to its
// end).
Span SpanOf(uint64_t start, uint64_t end) {
  constexpr uint64_t kLargest = static_cast<uint64_t>(INT64_MAX);
  Span s;
  s.start = static_cast<off_t>(std::min(start, kLargest));
  if (end != UINT64_MAX && end <= kLargest && end > start)
    s.length = static_cast<off_t>(end - start);
  return s;
}

// A lock of the whole file another program holds with flock(2), which
// fcntl's locks do not meet, that one of `type` would: its holder as
// /proc/locks names it ("1: FLOCK  ADVISORY  WRITE 12 fe:00:1234 0 EOF"),
// said as ConflictingLock says one; "" when none.
std::string WholeFileLock(const std::string& path, const struct stat& st, short type) {
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    const size_t at = line.find(key);
    if (line.find(" FLOCK ") == std::string::npos || line.find("->") != std::string::npos ||
        at == std::string::npos)
      continue;
    const bool writing = line.find(" WRITE ") != std::string::npos;
    if (!writing && type != F_WRLCK) continue;
    const size_t pidEnd = line.rfind(' ', at - 1);
    const std::string pid = line.substr(pidEnd + 1, at - pidEnd - 1);
    // The number /proc/locks gives is the process that took the lock,
    // which may have ended leaving it to a child that shares its open file
    // description: the living holder is the process whose descriptor
    // shows it.
    std::string holder = LockHolder(st, " FLOCK ");
    struct stat taker {};
    if (holder == kUnseenProcess && !pid.empty() &&
        pid.find_first_not_of("0123456789") == std::string::npos &&
        stat(("/proc/" + pid).c_str(), &taker) == 0)
      holder = ProcessName(pid);
    return path + " is locked for " + (writing ? "writing" : "reading") + " by " + holder +
           ", over the whole file";
  }
  return "";
}

// The lock another holds on the open file `fd` (the file `st`) that one of
// `type` over `span` (the whole file unless given) would meet, said: "dst.img is locked for
// writing by qemu-system-x86 (process 12), over bytes 100-100"; "" when
// none does. A lock of this very description is no other's.
std::string ConflictingLock(const std::string& path, int fd, const struct stat& st, short type,
                            Span span = {}) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = span.start;
  l.l_len = span.length;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0)
    return errno == EINVAL || errno == ENOLCK ? "" : path + " cannot be asked for its locks";
  if (l.l_type == F_UNLCK) return WholeFileLock(path, st, type);
  // A lock that a process took for itself (fcntl's F_SETLK) names it; one
  // of an open file description names none, and is looked for.
  const std::string holder =
      l.l_pid > 0 ? ProcessName(std::to_string(l.l_pid)) : LockHolder(st, " OFDLCK ");
  const unsigned long long from = static_cast<unsigned long long>(l.l_start);
  const std::string range =
      l.l_len == 0 ? (from == 0 ? "the whole file" : "bytes " + std::to_string(from) + " on")
                   : "bytes " + std::to_string(from) + "-" +
                         std::to_string(from + static_cast<unsigned long long>(l.l_len) - 1);
  return path + " is locked for " + (l.l_type == F_WRLCK ? "writing" : "reading") + " by " +
         holder + ", over " + range;
}

// A lock the descriptor `d` of a block device holds, said as
// ConflictingLock says one, with the node it was taken through where that
// is not `path` ("/dev/loop5 is locked for reading by qemu (process 12),
// over bytes 100-100 (as /tmp/disk)"); "" when it holds none. A lock is
// kept on the node it was taken through, so that another node of the same
// device (mknod's, a container's /dev) never meets it: it is looked for on
// every descriptor of a device over the bytes written.
std::string DeviceLock(const std::string& path, const Reached& d) {
  if (d.mapped || !S_ISBLK(d.st.st_mode)) return "";
  for (const std::string& line : d.info) {
    if (line.rfind("lock:", 0) != 0) continue;
    // "lock:\t1: OFDLCK ADVISORY READ -1 00:05:123 100 100"
    std::istringstream fields(line.substr(5));
    std::string number, kind, advice, type, pid, key, start, end;
    if (!(fields >> number >> kind >> advice >> type >> pid >> key >> start >> end)) continue;
    std::string range = "bytes " + start + (end == "EOF" ? " on" : "-" + end);
    if (start == "0" && end == "EOF") range = "the whole device";
    std::string said = path + " is locked for " + (type == "WRITE" ? "writing" : "reading") +
                       " by " + ProcessName(d.pid) + ", over " + range;
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 || named.st_dev != d.st.st_dev ||
        named.st_ino != d.st.st_ino)
      said += " (as " + d.shown + ")";
    return said;
  }
  return "";
}

// A process other than this one with a descriptor for writing of
// something over `own` (the file, a node of the device, a device over the
// same bytes, a loop device's backing file), or a shared mapping of one it
// may write through (which outlives its descriptor), said: "dst.img is
// open for writing in sleep (process 12)"; "" when none is in sight,
// `complete` false where some process could not be examined.
std::string OpenWriter(const std::string& path, const std::vector<Extent>& own, bool* complete) {
  std::map<dev_t, bool> known;
  const auto reaches = [&](const struct stat& st) { return Reaches(own, st, &known); };
  for (const Reached& d : OtherProcessesReach(reaches, Mappings::kMayWrite, complete)) {
    if (std::string said = DeviceLock(path, d); !said.empty()) return said;
    // A file's descriptor that holds a lock for writing is judged by that
    // lock's range, asked apart (another run writing a loop device over
    // another range of the file holds it so).
    if (!d.mapped && (!ForWriting(d) || (S_ISREG(d.st.st_mode) && HoldsWriteLock(d)))) continue;
    std::string said = path +
                       (d.mapped ? " is mapped for writing in " : " is open for writing in ") +
                       ProcessName(d.pid);
    struct stat named {};
    if (stat(path.c_str(), &named) != 0 ||
        (S_ISBLK(named.st_mode) ? !S_ISBLK(d.st.st_mode) || d.st.st_rdev != named.st_rdev
                                : d.st.st_dev != named.st_dev || d.st.st_ino != named.st_ino))
      said += " (as " + d.shown + ")";
    return said;
  }
  return "";
}

// Whether `fd` is the file `holding` names.
bool SameFile(int fd, const Holding& holding, struct stat* st) {
  return fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_dev == holding.device &&
         st->st_ino == holding.inode;
}

// The descriptors for writing of a file `own` names that this process
// holds ("3", "3, 5"); "" when none.
std::string GivenWriters(const std::vector<Extent>& own) {
  std::map<dev_t, bool> known;
  return OwnDescriptors(
      [&](const struct stat& st) { return S_ISREG(st.st_mode) && Reaches(own, st, &known); }, true);
}

// Who else writes the regular file `path`: the kernel's read lease is
// granted only where no descriptor anywhere has it open for writing (a
// process's out of sight included); where it is refused, the writer is
// named. A loop device over the file holds it open for writing too, and
// then only a scan of every process answers "none" (the run claims such a
// loop device for itself, so nothing mounts it meanwhile). Where no lease
// can be asked (the file is another user's, its file system grants none),
// the processes in sight are asked alone. `inPlace` false: only a writer
// known refuses (a file replaced whole leaves a writer its own file).
std::string FileWriter(const std::string& path, int fd, const Holding& holding, bool inPlace) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return "";
  }
  const bool leaseRefused = errno == EAGAIN;
  bool complete = false;
  if (std::string said = OpenWriter(path, holding.own, &complete); !said.empty()) return said;
  const std::string loops = leaseRefused ? LoopDevicesOver(holding.own) : "";
  if (complete && (!leaseRefused || !loops.empty())) return "";
  // A descriptor for writing this process was given (`3<>dst.img`) is the
  // writer the lease met: no other process shares it where the scan is
  // complete, and the run writes nothing through it.
  const std::string given = leaseRefused && loops.empty() ? GivenWriters(holding.own) : "";
  if (!given.empty()) {
    if (complete) return "";
    return "whether another process shares the descriptor " + given + " this run was given " +
           "for writing " + path + " cannot be told (/proc does not show every process)";
  }
  if (!inPlace && !(leaseRefused && loops.empty())) return "";
  if (leaseRefused && loops.empty())
    // The lease tells a writer, not whether it has a descriptor or a
    // mapping: out of sight, it is named as either.
    return path + " is open or mapped for writing in " + kUnseenProcess;
  return "whether another process has " + path + " open for writing cannot be told (" +
         (loops.empty() ? "the kernel grants no lease on it here"
                        : "the loop device " + loops + " holds it open") +
         ", and /proc does not show every process)";
}

// Takes the lock of `type` over the whole of `fd`, held to the end of the
// process; "" once taken, else who holds one in the way.
std::string Lock(const std::string& path, int fd, const struct stat& st, short type,
                 Span span = {}) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = span.start;
  l.l_len = span.length;
  if (fcntl(fd, F_OFD_SETLK, &l) == 0) {
    HeldDescriptors().push_back(fd);
    return "";
  }
  const int e = errno;
  if (e == EAGAIN || e == EACCES) {
    if (std::string said = ConflictingLock(path, fd, st, type, span); !said.empty()) {
      close(fd);
      return said;
    }
  }
  close(fd);
  // A file system that keeps no locks (some network ones) cannot hold it.
  if (e == EINVAL || e == ENOLCK || e == EOPNOTSUPP) return "";
  return path + " cannot be locked against other writers: " + std::strerror(e);
}

// The files apart from `path` itself that hold its bytes (the layer files
// under an overlay's file, which keep their locks and their writers' opens
// to themselves), checked as the file is and held for reading to the end
// of the process: a run or program that writes or locks a layer file
// directly meets the hold of a run through the overlay, and the reverse.
// Asked before the run opens `path` for writing, which opens the layer
// file for writing itself.
std::string HoldLayers(const std::string& path, const Holding& holding, bool inPlace) {
  for (const Extent& e : holding.own) {
    if (e.holder != Extent::Holder::kFile || e.anyDevice || e.anyInode ||
        (e.device == holding.device && e.inode == holding.inode))
      continue;
    const int fd = open(e.shown.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != e.device || st.st_ino != e.inode) {
      close(fd);
      continue;
    }
    std::string said = ConflictingLock(e.shown, fd, st, F_WRLCK);
    if (said.empty()) said = FileWriter(e.shown, fd, holding, inPlace);
    if (!said.empty())
      close(fd);
    else if (said = Lock(e.shown, fd, st, F_RDLCK); said.empty())
      said = ConflictingLock(e.shown, fd, st, F_WRLCK);
    if (said.empty()) continue;
    if (said.rfind(e.shown + " ", 0) == 0)
      return path + " lies on " + e.shown + ", which " + said.substr(e.shown.size() + 1);
    return path + " lies on " + e.shown + ": " + said;
  }
  return "";
}

// The file `path` (the file `holding` names), checked and held.
std::string HoldFile(const std::string& path, const Holding& holding, bool inPlace) {
  const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // One that cannot be read is not written either: the run's own open
  // says why.
  if (reader < 0) return "";
  struct stat st {};
  if (!SameFile(reader, holding, &st)) {
    close(reader);
    return path + " was replaced by another file while it was examined";
  }
  // Any lock another holds is in the way, a reader's too: a file replaced
  // whole leaves what another run or program holds on it without the
  // file it meant (two replacements at once: the last rename wins).
  std::string said = ConflictingLock(path, reader, st, F_WRLCK);
  if (said.empty()) said = FileWriter(path, reader, holding, inPlace);
  if (!said.empty()) {
    close(reader);
    return said;
  }
  if (said = HoldLayers(path, holding, inPlace); !said.empty()) {
    close(reader);
    return said;
  }
  if (!inPlace) {
    // Replaced whole, the file is opened for reading only: its own lock
    // is one for reading, and a lock another took between the check and
    // this one is looked for again once it is held (two runs that meet
    // here may both refuse, never both go on).
    if (said = Lock(path, reader, st, F_RDLCK); !said.empty()) return said;
    return ConflictingLock(path, reader, st, F_WRLCK);
  }
  close(reader);
  // A lock for writing needs a descriptor for writing.
  const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (writer < 0) return "";
  if (!SameFile(writer, holding, &st)) {
    close(writer);
    return path + " was replaced by another file while it was examined";
  }
  return Lock(path, writer, st, F_WRLCK);
}

// A lock another process holds on any of the bytes of the file `e` (by
// its device and inode, as /proc/locks names it), said as ConflictingLock
// says one without the file's name ("is locked for reading by qemu
// (process 12), over bytes 100-100"); "" when none.
std::string LockOnBytes(const Extent& e) {
  char key[64];
  std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(e.device), minor(e.device),
                static_cast<unsigned long long>(e.inode));
  struct stat st {};
  st.st_mode = S_IFREG;
  st.st_dev = e.device;
  st.st_ino = e.inode;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: OFDLCK ADVISORY  READ -1 fe:00:1234 100 100"; a waiter's line
    // ("1: -> POSIX ...") holds nothing yet, and a lease is no lock.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::string kind, advice, type, pid, where, from, to;
    if (!(fields >> kind >> advice >> type >> pid >> where >> from >> to) || where != key ||
        (kind != "POSIX" && kind != "OFDLCK" && kind != "FLOCK"))
      continue;
    const uint64_t first = std::strtoull(from.c_str(), nullptr, 10);
    const uint64_t last = to == "EOF" ? UINT64_MAX : std::strtoull(to.c_str(), nullptr, 10);
    if (kind != "FLOCK" && (last < e.start || first >= e.end)) continue;
    std::string holder;
    if (kind == "POSIX" && pid.find_first_not_of("0123456789") == std::string::npos)
      holder = ProcessName(pid);
    else
      holder = LockHolder(st, " " + kind + " ");
    const std::string range = kind == "FLOCK" || (first == 0 && to == "EOF")
                                  ? "the whole file"
                                  : "bytes " + from + (to == "EOF" ? " on" : "-" + to);
    return std::string("is locked for ") + (type == "WRITE" ? "writing" : "reading") + " by " +
           holder + ", over " + range;
  }
  return "";
}

// The block device `path`, checked: held to the end by the claim of
// in_use.h, and its loop devices' backing files by locks.
std::string HoldDevice(const std::string& path, const Holding& holding) {
  bool complete = false;
  if (std::string said = OpenWriter(path, holding.own, &complete); !said.empty()) return said;
  if (!complete)
    return "whether another process has " + path + " open for writing cannot be told " +
           "(/proc does not show every process)";
  // A lock on the node itself (QEMU locks the node of a disk it is given).
  if (const int node = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      node >= 0) {
    struct stat st {};
    std::string said = fstat(node, &st) == 0 ? ConflictingLock(path, node, st, F_WRLCK) : "";
    close(node);
    if (!said.empty()) return said;
  }
  for (const Extent& e : holding.own) {
    if (e.holder != Extent::Holder::kFile || e.anyDevice || e.anyInode) continue;
    const int fd = open(e.shown.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != e.device || st.st_ino != e.inode) {
      // The file cannot be reached by its name (removed, kept by another
      // link or by the loop device alone, or in another mount namespace):
      // the locks on it are still the kernel's, which names it by its
      // device and inode. It cannot be locked itself; the claim of the
      // device keeps other runs out.
      if (fd >= 0) close(fd);
      if (std::string said = LockOnBytes(e); !said.empty())
        return path + " lies on " + e.shown + ", which " + said;
      continue;
    }
    // Only the range the device reaches: runs onto loop devices over
    // other ranges of one file do not meet. A flock(2) of the file, which
    // fcntl's locks do not meet, covers every range.
    std::string said = WholeFileLock(e.shown, st, F_WRLCK);
    if (!said.empty())
      close(fd);
    else
      said = Lock(e.shown, fd, st, F_WRLCK, SpanOf(e.start, e.end));
    if (!said.empty())
      return path + " lies on " + e.shown + ", which " + said.substr(e.shown.size() + 1);
  }
  return "";
}

// Whether `a` and `b` name the same bytes, whatever names show them.
bool SameBytes(const std::vector<Extent>& a, const std::vector<Extent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Extent& x, const Extent& y) {
    return x.holder == y.holder && x.anyDevice == y.anyDevice && x.device == y.device &&
           x.inode == y.inode && x.start == y.start && x.end == y.end && x.anyInode == y.anyInode;
  });
}

// How a message names the bytes `own` reads: its first file and where in
// it they begin ("a.img from byte 0"), else its first device.
std::string BytesShown(const std::vector<Extent>& own) {
  for (const Extent& e : own)
    if (e.holder == Extent::Holder::kFile) return e.shown + " from byte " + std::to_string(e.start);
  return own.empty() ? std::string("nothing") : own.front().shown;
}

}  // namespace

void KeepDeviceOpen(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
  // One that cannot be opened is not written either: the run's own open
  // says why.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) HeldDescriptors().push_back(fd);
}

std::string ChangedSinceHeld(const std::string& path) {
  for (const Held& held : HeldNames()) {
    if (held.path != path || !held.blockDevice) continue;
    const Holding now = Resolve(path);
    if (!now.known ||
        (now.blockDevice && now.device == held.device && SameBytes(now.own, held.own)))
      return "";
    // A node of another device moved onto the name, or the same device
    // reading other bytes.
    const bool node = !now.blockDevice || now.device != held.device;
    return path + (node ? " was replaced by another file" : " was replaced by other bytes") +
           " after it was checked and held (it read " + BytesShown(held.own) + ", and reads " +
           BytesShown(now.own) + " now)";
  }
  return "";
}

std::string LoopDevicesOver(const std::vector<Extent>& own) {
  std::string loops;
  for (const auto& [device, name] : BlockDevices())
    if (access(("/sys/class/block/" + name + "/loop").c_str(), F_OK) == 0 &&
        Common(DeviceBytes(device), own) != nullptr)
      loops += (loops.empty() ? "/dev/" : ", /dev/") + name;
  return loops;
}

std::string OtherWriter(const std::string& path) {
  const Holding holding = Resolve(path);
  bool complete = false;
  return holding.known ? OpenWriter(path, holding.own, &complete) : "";
}

std::string HoldAgainstWriters(const std::string& path, const Holding& holding, bool inPlace) {
  struct stat st {};
  if (!holding.known || stat(path.c_str(), &st) != 0) return "";
  std::string said;
  if (S_ISBLK(st.st_mode))
    said = HoldDevice(path, holding);
  else if (S_ISREG(st.st_mode))
    said = HoldFile(path, holding, inPlace);
  else
    return "";
  if (said.empty())
    HeldNames().push_back({path, holding.blockDevice, holding.device, holding.inode, holding.own});
  return said;
}

bool ReplacedSinceHeld(const std::string& path, bool blockDevice, dev_t device, ino_t inode) {
  for (const Held& held : HeldNames())
    if (held.path == path && (held.blockDevice != blockDevice || held.device != device ||
                              (!blockDevice && held.inode != inode)))
      return true;
  return false;
}

}  // namespace StagedOutput
