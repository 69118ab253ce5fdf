// The staged output file and the signal cleanup of its temporary names.
#include "staged_output/staged_output.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "key_value/escaped.h"
#include "staged_output/writers.h"

namespace StagedOutput {
namespace {

// The staged names of the process, for the signal handler: a slot's path is
// written while it is not armed, so the handler reads only whole names. An
// atomic int that is lock-free may be used in a handler.
struct Slot {
  std::atomic<int> armed{0};
  char path[PATH_MAX];
};
constexpr int kSlots = 8;
Slot g_slots[kSlots];
std::atomic<int> g_taken[kSlots];  // slots in use, armed or being filled
std::atomic<int> g_handlersInstalled{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Every signal whose default would end the process unannounced ends a run
// as a stop does: Ctrl-C, SIGTERM, a hang-up, a reader that goes (SIGPIPE:
// the run cannot say its end where it was asked to), and the rest that
// kill or dump by default (a stray kill -USR1, a timer, a CPU limit).
// SIGXFSZ is not among them: it is ignored, so that a file size limit
// fails the write that meets it, which the run reports as any other.
// Faults of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS) keep their default.
constexpr int kSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1,   SIGUSR2,
                            SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGSTKFLT, SIGIO};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The stop notice, one line for each ending signal, written while it is
// not armed; `g_writingBegun` once the output's first write is under way.
char g_notice[kSignalCount][PATH_MAX + 512];
size_t g_noticeLength[kSignalCount];
std::atomic<int> g_noticeArmed{0};
std::atomic<int> g_writingBegun{0};

// The signals' names, for the lines the handler puts together itself
// (strsignal may not be called in a handler).
char g_signalName[kSignalCount][64];

// The outputs whose new file is taking, or has taken, their name: from
// just before the rename to the result, a stop says whether the name now
// leads to the new file (the handler compares its device and inode, which
// stat may tell in a handler) or still to what stood there. Each line is
// kept in two parts, before and after the signal's name.
constexpr size_t kLineMax = 2 * PATH_MAX;
struct Placement {
  std::atomic<int> armed{0};
  char target[PATH_MAX];
  dev_t dev;
  ino_t ino;
  char head[kLineMax];  // "message=PATH: stopped by "
  size_t headLength;
  char placed[kLineMax];  // the rest where the new file took the name
  size_t placedLength;
  char left[kLineMax];  // the rest where it did not
  size_t leftLength;
};
constexpr int kPlacements = 4;
Placement g_placements[kPlacements];
std::atomic<int> g_placementTaken[kPlacements];

// Set by the first ending signal: a second one, in another thread, leaves
// the ending to it.
std::atomic<int> g_ending{0};

// The standard streams the process was started without (opened on
// /dev/null since), which no notice is written to.
std::atomic<int> g_startedClosed[3];

// Writes `n` bytes of `text` to `fd`; false when the stream takes them not
// (its reader gone, the descriptor closed).
bool WriteWhole(int fd, const char* text, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(fd, text + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Says `n` bytes of `text` on standard output, else on standard error when
// standard output has no reader; nothing on a stream the process was
// started without. Async-signal-safe.
void Say(const char* text, size_t n) {
  if (g_startedClosed[STDOUT_FILENO].load() != 0 || !WriteWhole(STDOUT_FILENO, text, n))
    if (g_startedClosed[STDERR_FILENO].load() == 0) WriteWhole(STDERR_FILENO, text, n);
}

// Says of each output taking its name whether the stop found its new file
// there. Async-signal-safe.
void SayPlacements(int signalIndex) {
  static char line[3 * kLineMax];
  for (Placement& p : g_placements) {
    if (p.armed.load() == 0) continue;
    struct stat st {};
    const bool placed = stat(p.target, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino;
    size_t n = 0;
    std::memcpy(line, p.head, p.headLength);
    n += p.headLength;
    const size_t name = strlen(g_signalName[signalIndex]);
    std::memcpy(line + n, g_signalName[signalIndex], name);
    n += name;
    std::memcpy(line + n, placed ? p.placed : p.left, placed ? p.placedLength : p.leftLength);
    n += placed ? p.placedLength : p.leftLength;
    Say(line, n);
  }
}

// Removes every staged name, says what a stop left of an output written in
// place or taking its name (on standard output, else on standard error
// when standard output has no reader), then ends the process by the same
// signal: the default action runs once the handler returns, as the signal
// is blocked while it runs. Only async-signal-safe calls.
void RemoveStagedAndRaise(int sig) {
  const int saved = errno;
  if (g_ending.exchange(1) != 0) {
    errno = saved;
    return;
  }
  // The notice's own writes to a stream without a reader fail with EPIPE
  // instead of raising the signal again.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // Asked before the staged names go: a new file linked to its name (where
  // the file system has no rename that refuses to replace) stays there.
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) SayPlacements(i);
  for (Slot& slot : g_slots)
    if (slot.armed.load() != 0) unlink(slot.path);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != sig || g_noticeArmed.load() == 0 || g_writingBegun.load() == 0) continue;
    Say(g_notice[i], g_noticeLength[i]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved;
}

// Installs the handler for the signals that end a run, once. A signal the
// process was started to ignore stays ignored, but for SIGPIPE: a reader
// that goes always stops the run (ignored, the run would go on writing
// into streams nobody reads and end as if it had been heard).
void InstallHandlers() {
  if (g_handlersInstalled.exchange(1) != 0) return;
  for (int i = 0; i < kSignalCount; ++i) {
    const char* name = strsignal(kSignals[i]);
    std::snprintf(g_signalName[i], sizeof g_signalName[i], "%s",
                  name != nullptr ? name : "a signal");
  }
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_handler == SIG_IGN && sig != SIGPIPE))
      continue;
    struct sigaction action {};
    action.sa_handler = RemoveStagedAndRaise;
    sigemptyset(&action.sa_mask);
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
  }
}

// Takes a free slot for `path`; -1 when none is free or the path is too
// long for one.
int Arm(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  InstallHandlers();
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_taken[i].compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].armed.store(1);
    return i;
  }
  return -1;
}

void Disarm(int slot) {
  if (slot < 0) return;
  g_slots[slot].armed.store(0);
  g_taken[slot].store(0);
}

// Copies `text` into `to` (cut to `size` bytes), its length into `length`.
void Keep(const std::string& text, char* to, size_t size, size_t* length) {
  *length = std::min(text.size(), size);
  std::memcpy(to, text.data(), *length);
}

// Arms the line a stop says of `path` from now on: whether `target` leads
// to the new file `fd` or not. -1 when no record is free or the target's
// name is too long for one (the stop is then said of nothing).
int ArmPlacement(const std::string& path, const std::string& target, bool existed, int fd) {
  struct stat st {};
  if (target.size() >= PATH_MAX || fstat(fd, &st) != 0) return -1;
  InstallHandlers();
  for (int i = 0; i < kPlacements; ++i) {
    int expected = 0;
    if (!g_placementTaken[i].compare_exchange_strong(expected, 1)) continue;
    Placement& p = g_placements[i];
    std::memcpy(p.target, target.c_str(), target.size() + 1);
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    const std::string shown = KeyValue::Escaped(path);
    Keep("message=" + shown + ": stopped by ", p.head, sizeof p.head, &p.headLength);
    Keep("; the new file had taken its name: " + shown + " holds the whole new output.\n", p.placed,
         sizeof p.placed, &p.placedLength);
    Keep(std::string("; the new file was removed before it took its name") +
             (existed ? ": " + shown + " is as it stood.\n" : ".\n"),
         p.left, sizeof p.left, &p.leftLength);
    p.armed.store(1);
    return i;
  }
  return -1;
}

void DisarmPlacement(int record) {
  if (record < 0) return;
  g_placements[record].armed.store(0);
  g_placementTaken[record].store(0);
}

// The staged file of `name` in `folder`: ".NAME.XXXXXX", the name cut (at
// a character's first byte) so that the staged name keeps within NAME_MAX
// and its path within PATH_MAX, as the output's own name and path do.
std::string StagedPath(const std::string& folder, const std::string& name) {
  constexpr size_t kAdded = 8;  // the leading "." and ".XXXXXX"
  size_t keep = std::min(name.size(), size_t{NAME_MAX} - kAdded);
  const size_t used = folder.size() + 1 + kAdded + 1;  // the slash and the final NUL
  keep = used >= PATH_MAX ? 0 : std::min(keep, PATH_MAX - used);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return folder + "/." + name.substr(0, keep) + ".XXXXXX";
}

// The descriptors of the files this process made and renamed into place,
// open (and so locked) to its end.
std::vector<int>& HeldFiles() {
  static std::vector<int> held;
  return held;
}

// A user or group as a message names it: its name and number.
std::string UserName(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return (p != nullptr ? std::string(p->pw_name) + " " : "") + "(" + std::to_string(uid) + ")";
}

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return (g != nullptr ? std::string(g->gr_name) + " " : "") + "(" + std::to_string(gid) + ")";
}

}  // namespace

void TakeOverEndings() {
  // A standard stream the program was started without is opened on
  // /dev/null: otherwise the first file the run opens takes its number,
  // and the lines meant for that stream are written into it (an image).
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    g_startedClosed[fd].store(1);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  InstallHandlers();
  signal(SIGXFSZ, SIG_IGN);
  // Nor does a SIGPIPE the process was started blocking wait unseen while
  // the run writes on into a stream nobody reads.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

int EndRun(int code) {
  // Results that could not be written (a full disk, an I/O error) are no
  // success: the caller never saw them. A stream the process was started
  // without is /dev/null, which takes everything.
  if (std::ferror(stdout) == 0 && std::fflush(stdout) == 0) return code;
  const int e = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: the results could not be written to standard output: %s\n",
               program_invocation_short_name, std::strerror(e));
  return code == 0 ? 1 : code;
}

void HoldStopsForTheResult() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : kSignals)
    if (s != SIGPIPE) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  // Once the result is said it is the run's last word: a reader that goes
  // ends the run as before, without a line nobody reads.
  ClearStopNotice();
  for (int i = 0; i < kPlacements; ++i)
    if (g_placements[i].armed.load() != 0) DisarmPlacement(i);
}

void SetStopNotice(const std::string& line) {
  ClearStopNotice();
  InstallHandlers();
  for (int i = 0; i < kSignalCount; ++i) {
    std::string text = line;
    const char* name = strsignal(kSignals[i]);
    for (size_t at; (at = text.find("{signal}")) != std::string::npos;)
      text.replace(at, 8, name != nullptr ? name : "a signal");
    g_noticeLength[i] = std::min(text.size(), sizeof g_notice[i]);
    std::memcpy(g_notice[i], text.data(), g_noticeLength[i]);
  }
  g_noticeArmed.store(1);
}

void WritingBegun() {
  g_writingBegun.store(1);
}

bool WritingHasBegun() {
  return g_writingBegun.load() != 0;
}

void ClearStopNotice() {
  g_noticeArmed.store(0);
  g_writingBegun.store(0);
}

OutputFile::OutputFile(std::string path, mode_t newMode) : path_(std::move(path)) {
  const mode_t mask = umask(0);
  umask(mask);
  mode_ = newMode & ~mask;
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!staged_.empty()) unlink(staged_.c_str());
  Disarm(slot_);
  slot_ = -1;
  staged_.clear();
}

bool OutputFile::Fail(Failure* failure, const std::string& path, int errnum,
                      const std::string& what) {
  failure->path = path;
  failure->errnum = errnum;
  failure->what = what;
  Discard();
  return false;
}

bool OutputFile::Open(Failure* failure) {
  struct stat st {};
  target_ = path_;
  if (stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(failure, path_, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A device, pipe or terminal cannot be staged: written in place.
      fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) return Fail(failure, path_, errno);
      // The name is opened again after its check and hold: what it leads
      // to now must be the device held (by its number), not another node
      // moved onto the name meanwhile, which nothing checked or holds.
      if (fstat(fd_, &st) != 0) return Fail(failure, path_, errno);
      if (ReplacedSinceHeld(path_, S_ISBLK(st.st_mode),
                            S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev, st.st_ino)) {
        Fail(failure, path_, 0,
             "replaced by another file after it was checked and held: refused before any write, "
             "so nothing was written to it");
        failure->replacedMeanwhile = true;
        return false;
      }
      syncable_ = S_ISBLK(st.st_mode);
      return true;
    }
    existed_ = true;
    mode_ = st.st_mode & 07777;
    keepOwner_ = true;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    // Through a link the file it names is replaced; the link stays.
    char* real = realpath(path_.c_str(), nullptr);
    if (real == nullptr) return Fail(failure, path_, errno);
    target_ = real;
    free(real);
  } else if (errno != ENOENT) {
    return Fail(failure, path_, errno);
  } else if (lstat(path_.c_str(), &st) == 0) {
    return Fail(failure, path_, ENOENT, "a link to a missing file");
  }
  const size_t slash = target_.find_last_of('/');
  folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  std::string staged =
      StagedPath(folder_, target_.substr(slash == std::string::npos ? 0 : slash + 1));
  // The ending signals wait while the file is made and its name armed, so
  // that no signal finds a staged file its handler does not know.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : kSignals) sigaddset(&ending, sig);
  InstallHandlers();
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  fd_ = mkostemp(staged.data(), O_CLOEXEC);
  const int made = fd_ >= 0 ? 0 : errno;
  if (fd_ >= 0) {
    staged_ = staged;
    slot_ = Arm(staged_);
    // Held for writing from its making: a run that opens the name once it
    // leads here finds the lock, as it finds the one of a file written in
    // place (writers.h). A file system that keeps no locks holds none.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    fcntl(fd_, F_OFD_SETLK, &whole);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd_ < 0) {
    const int e = made;
    // A folder that exists but refuses the new file (its permissions, its
    // file system read-only or full) is named, with what was needed of
    // it; otherwise the output's own path and reason.
    struct stat folder {};
    struct stat link {};
    const bool folders = e == EACCES || e == EPERM || e == EROFS || e == ENOSPC || e == EDQUOT;
    if (folders && stat(folder_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
      // Named as the user gave it, unless a link led elsewhere.
      const size_t given = path_.find_last_of('/');
      const bool linked = lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      const std::string shown = linked                       ? folder_
                                : given == std::string::npos ? "."
                                : given == 0                 ? "/"
                                                             : path_.substr(0, given);
      return Fail(failure, shown, e, "a new file in this folder is needed to write " + path_);
    }
    return Fail(failure, path_, e,
                e == ENAMETOOLONG ? "the file staged beside it would need a longer path" : "");
  }
  if (slot_ < 0) return Fail(failure, path_, ENFILE, "too many outputs at once");
  regular_ = true;
  syncable_ = true;
  return true;
}

bool OutputFile::WriteAll(const void* data, size_t n, Failure* failure) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Fail(failure, path_, w < 0 ? errno : ENOSPC);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool OutputFile::KeepOwner(Failure* failure) {
  if (fchown(fd_, uid_, gid_) == 0) return true;
  if (errno != EPERM) return Fail(failure, path_, errno);
  // Only root gives a file away; the group alone stays where this user is
  // in it. What could not be kept is said.
  if (uid_ != geteuid())
    notes_.push_back(path_ + " now belongs to " + UserName(geteuid()) + ", not " + UserName(uid_) +
                     ": only root may give a file to another user");
  if (fchown(fd_, static_cast<uid_t>(-1), gid_) == 0) return true;
  if (errno != EPERM) return Fail(failure, path_, errno);
  struct stat st {};
  if (fstat(fd_, &st) == 0 && st.st_gid != gid_)
    notes_.push_back(path_ + " now has group " + GroupName(st.st_gid) + ", not " + GroupName(gid_) +
                     ": the user is not in that group");
  return true;
}

bool OutputFile::Commit(Failure* failure) {
  // The owner first: a change of owner clears the set-id bits the mode
  // then gives back.
  if (keepOwner_ && !KeepOwner(failure)) return false;
  if (regular_ && fchmod(fd_, mode_) != 0) return Fail(failure, path_, errno);
  // The data and its owner and mode reach the medium, or fail to, before
  // the file takes the place of what stood there (a full file system or a
  // quota may only show here).
  if (syncable_ && fsync(fd_) != 0) return Fail(failure, path_, errno);
  const int fd = fd_;
  fd_ = -1;
  // From the rename on, a stop says whether the new file took the name.
  const int placement = regular_ ? ArmPlacement(path_, target_, existed_, fd) : -1;
  // The lock goes with the open file description, not the descriptor: a
  // copy of it kept to the end of the process holds the file past its
  // rename, until the run has said its result.
  if (regular_) {
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept >= 0) HeldFiles().push_back(kept);
  }
  if (close(fd) != 0) {
    DisarmPlacement(placement);
    return Fail(failure, path_, errno);
  }
  if (!regular_) {
    // A device written in place must still read the bytes it was checked
    // for (a loop device's offset or size may be changed while it is held).
    if (const std::string changed = ChangedSinceHeld(path_); !changed.empty())
      return Fail(failure, path_, 0, changed.substr(path_.size() + 1) + " while it was written");
    return true;
  }
  if (existed_) {
    // What the name leads to now must be the file the run checked and
    // held: one moved onto it meanwhile, which another process may hold
    // or write, is not replaced.
    struct stat now {};
    if (lstat(target_.c_str(), &now) == 0 &&
        ReplacedSinceHeld(path_, S_ISBLK(now.st_mode),
                          S_ISBLK(now.st_mode) ? now.st_rdev : now.st_dev, now.st_ino)) {
      DisarmPlacement(placement);
      Fail(failure, path_, 0,
           "replaced by another file after it was checked and held: refused, nothing was "
           "replaced");
      failure->replacedMeanwhile = true;
      return false;
    }
    if (rename(staged_.c_str(), target_.c_str()) != 0) {
      DisarmPlacement(placement);
      return Fail(failure, path_, errno);
    }
  } else if (renameat2(AT_FDCWD, staged_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
             0) {
    // A file system without the flag: a link does not replace either.
    if (errno != EINVAL && errno != ENOSYS) {
      const int e = errno;
      DisarmPlacement(placement);
      return Fail(failure, path_, e,
                  e == EEXIST ? "a file that appeared there while it was written" : "");
    }
    if (link(staged_.c_str(), target_.c_str()) != 0) {
      const int e = errno;
      DisarmPlacement(placement);
      return Fail(failure, path_, e,
                  e == EEXIST ? "a file that appeared there while it was written" : "");
    }
    unlink(staged_.c_str());
  }
  staged_.clear();
  Disarm(slot_);
  slot_ = -1;
  // The new name itself is made durable too. A folder this user may write
  // but not read cannot be opened for that: its name then stands as the
  // file system keeps it.
  const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno != EACCES) return Fail(failure, folder_, errno);
  if (dir >= 0) {
    const int synced = fsync(dir) == 0 ? 0 : errno;
    close(dir);
    if (synced != 0) return Fail(failure, folder_, synced);
  }
  return true;
}

}  // namespace StagedOutput
