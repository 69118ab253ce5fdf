// The file-lock registry: per-descriptor conflicts inside the process,
// parked descriptors, system locks seen from a second process, and refusal
// of bad requests.
#include "file/file_lock_registry.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "file/file_lock_object.h"
#include "support/temp_dir.h"

namespace {

// The rest of the structure starts as zero, and SEEK_SET makes `start` an absolute offset. Under
// the fcntl convention a length of 0 reaches to the largest offset, which the whole-file requests
// below rely on.
struct flock Range(short type, int64_t start, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fl;
}

// Each call builds its own request and sends it through the registry rather than straight to
// fcntl. `wait` picks F_SETLKW, which blocks on a conflict. The caller reads errno right after a
// -1, so nothing may come between the two.
int LockFd(int fd, short type, int64_t start, int64_t length, bool wait = false) {
  struct flock fl = Range(type, start, length);
  return FileLockRegistry::Lock(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

// These values travel as the exit status of a child process and are cast back, so they must stay
// within 0 to 255.
enum Seen { kFree = 0, kLocked = 1, kFailed = 2 };

// Whether another process can write-lock [start, start+length) of `path`.
Seen FromOtherProcess(const std::string& path, int64_t start, int64_t length) {
  // A second process is needed because POSIX record locks belong to a process: a probe from the
  // test itself would never conflict with its own locks. The child does not inherit them either.
  // The probe asks for a write lock, so shared and exclusive holds both show up as kLocked.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(kFailed);
    struct flock fl = Range(F_WRLCK, start, length);
    // A lock won here ends with the child, so a probe that answers kFree leaves nothing behind.
    // _exit also skips the exit handlers and stdio buffers copied from the test process.
    if (fcntl(fd, F_SETLK, &fl) == 0) _exit(kFree);
    _exit(errno == EAGAIN || errno == EACCES ? kLocked : kFailed);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to cast and counts as a failed probe.
  return WIFEXITED(status) ? static_cast<Seen>(WEXITSTATUS(status)) : kFailed;
}

// F_GETFD changes nothing and fails for a closed descriptor. It looks at the number alone: if
// another open had reused the number, it would still report true.
bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Gives each test its own directory with a ten-byte file, so locks and parked descriptors of one
// test concern a path no other test uses.
class FileLockRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestSupport::MakeTempDir("ov_locks");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/data";
    int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    // This plain close has to come before the first lock, because closing any descriptor of a file
    // drops all POSIX locks the process holds on it.
    close(fd);
  }
  // The file goes first, since rmdir refuses a directory that still has entries.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Uses identical flags on every call, which is what makes a parked descriptor eligible for reuse
  // in the closing test.
  int OpenRw() { return FileLockRegistry::Open(path_.c_str(), O_RDWR, 0); }

  std::string dir_, path_;
};

TEST_F(FileLockRegistryTest, DescriptorsOfOneProcessConflict) {
  int a = OpenRw(), b = OpenRw();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);
  ASSERT_EQ(LockFd(a, F_WRLCK, 0, 10), 0);
  // [5, 15) meets a's [0, 10) in bytes 5 to 9. The system would grant this, both descriptors being
  // in one process, so the refusal must come from the registry's own bookkeeping.
  EXPECT_EQ(LockFd(b, F_WRLCK, 5, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  // A shared request for the last locked byte still conflicts, because a's hold is exclusive.
  EXPECT_EQ(LockFd(b, F_RDLCK, 9, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(LockFd(b, F_WRLCK, 10, 10), 0);  // adjacent, no overlap
  // Shared ranges overlap freely.
  EXPECT_EQ(LockFd(a, F_RDLCK, 100, 10), 0);
  // [100, 110) and [105, 115) share bytes 105 to 109. They also lie past the ten bytes of the
  // file, which record locks permit.
  EXPECT_EQ(LockFd(b, F_RDLCK, 105, 10), 0);
  EXPECT_EQ(FromOtherProcess(path_, 0, 5), kLocked);
  EXPECT_EQ(FileLockRegistry::Close(a), 0);
  EXPECT_EQ(FileLockRegistry::Close(b), 0);
  // One probe over [0, 200) covers the ranges of both descriptors, so a single leftover lock would
  // turn the answer into kLocked.
  EXPECT_EQ(FromOtherProcess(path_, 0, 200), kFree);
}

TEST_F(FileLockRegistryTest, ClosingOneDescriptorKeepsTheOthersLock) {
  int a = OpenRw(), b = OpenRw();
  ASSERT_EQ(LockFd(b, F_WRLCK, 0, 4), 0);
  ASSERT_EQ(LockFd(a, F_RDLCK, 6, 2), 0);
  char c;
  // Without this read the offset would be 0 anyway, and the later check that a reused descriptor
  // starts at 0 would prove nothing.
  ASSERT_EQ(read(a, &c, 1), 1);  // moves a's position
  ASSERT_EQ(FileLockRegistry::Close(a), 0);
  EXPECT_TRUE(IsOpen(a));  // parked: closing it would drop b's lock
  // Shows why a was parked: a real close would have made the system drop b's lock on [0, 4) too.
  EXPECT_EQ(FromOtherProcess(path_, 0, 4), kLocked);
  EXPECT_EQ(FromOtherProcess(path_, 6, 2), kFree);  // a's own lock went with it

  // The next open with the same flags gets the parked descriptor, at offset 0.
  int again = OpenRw();
  EXPECT_EQ(again, a);
  EXPECT_EQ(lseek(again, 0, SEEK_CUR), 0);
  // Creating, exclusive or truncating opens never reuse one.
  ASSERT_EQ(FileLockRegistry::Close(again), 0);
  // b still holds its lock, so a is parked again at this point and would be available if these
  // flags allowed it.
  int created = FileLockRegistry::Open(path_.c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_NE(created, a);
  int truncating = FileLockRegistry::Open(path_.c_str(), O_RDWR | O_TRUNC, 0);
  EXPECT_NE(truncating, a);
  // A different access mode does not reuse it either.
  int reader = FileLockRegistry::Open(path_.c_str(), O_RDONLY, 0);
  EXPECT_NE(reader, a);

  for (int fd : {created, truncating, reader}) EXPECT_EQ(FileLockRegistry::Close(fd), 0);
  // b gives up the last lock, but a's number is checked only after b is closed as well.
  EXPECT_EQ(LockFd(b, F_UNLCK, 0, 4), 0);
  EXPECT_EQ(FileLockRegistry::Close(b), 0);
  EXPECT_FALSE(IsOpen(a));  // parked descriptors close with the last one
  EXPECT_FALSE(IsOpen(b));
}

TEST_F(FileLockRegistryTest, RepeatedHoldsNeedAsManyUnlocks) {
  int a = OpenRw();
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 10), 0);
  // The system keeps no count for a range locked twice by one process, and a single F_UNLCK would
  // clear it. The registry therefore has to count holds and pass on only the last unlock.
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(LockFd(a, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(FromOtherProcess(path_, 0, 10), kLocked);
  EXPECT_EQ(LockFd(a, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(FromOtherProcess(path_, 0, 10), kFree);
  // Nothing held any more: unlocking again, or another range, is refused.
  EXPECT_EQ(LockFd(a, F_UNLCK, 0, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 10), 0);
  // An unlock must name a held range exactly. [0, 9) and, below, [1, 10) both lie within the held
  // [0, 10), yet neither is split off, and the hold remains until Close.
  EXPECT_EQ(LockFd(a, F_UNLCK, 0, 9), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(LockFd(a, F_UNLCK, 1, 9), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FileLockRegistry::Close(a), 0);
}

TEST_F(FileLockRegistryTest, ReleaseKeepsWhatOtherDescriptorsCover) {
  int a = OpenRw(), b = OpenRw();
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 100), 0);
  ASSERT_EQ(LockFd(b, F_RDLCK, 50, 100), 0);
  // a held [0, 100) and b holds [50, 150). Passing a's unlock to the system unchanged would also
  // free bytes 50 to 99, which b still needs.
  ASSERT_EQ(LockFd(a, F_UNLCK, 0, 100), 0);
  EXPECT_EQ(FromOtherProcess(path_, 0, 50), kFree);
  // Bytes 60 to 69 were covered by both descriptors, so this probe detects an unlock that went too
  // far. The next one looks at a part that b alone covered.
  EXPECT_EQ(FromOtherProcess(path_, 60, 10), kLocked);
  EXPECT_EQ(FromOtherProcess(path_, 140, 10), kLocked);
  EXPECT_EQ(FileLockRegistry::Close(a), 0);
  EXPECT_EQ(FileLockRegistry::Close(b), 0);
}

TEST_F(FileLockRegistryTest, LongRangeStartingEarlierIsSeen) {
  int a = OpenRw(), b = OpenRw(), c = OpenRw();
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 1000), 0);
  ASSERT_EQ(LockFd(b, F_RDLCK, 100, 10), 0);
  // [500, 510) lies inside a's range, though b's starts nearer.
  EXPECT_EQ(LockFd(c, F_WRLCK, 500, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Releasing a range inside a's must not release it at system level.
  ASSERT_EQ(LockFd(c, F_RDLCK, 400, 200), 0);
  // c's [400, 600) is wholly covered by a, so this unlock has nothing to release in the system.
  ASSERT_EQ(LockFd(c, F_UNLCK, 400, 200), 0);
  EXPECT_EQ(FromOtherProcess(path_, 450, 10), kLocked);
  for (int fd : {a, b, c}) EXPECT_EQ(FileLockRegistry::Close(fd), 0);
}

TEST_F(FileLockRegistryTest, CloseDropsEveryHoldOfTheDescriptor) {
  int a = OpenRw(), b = OpenRw();
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 10), 0);
  // A second hold on the same range, so Close must clear the count and not merely undo one lock.
  ASSERT_EQ(LockFd(a, F_RDLCK, 0, 10), 0);
  ASSERT_EQ(FileLockRegistry::Close(a), 0);
  EXPECT_FALSE(IsOpen(a));  // no lock left on the file: really closed
  EXPECT_EQ(FromOtherProcess(path_, 0, 10), kFree);
  // The probe above saw only system locks; this request from the same process tests the registry's
  // own entries.
  EXPECT_EQ(LockFd(b, F_WRLCK, 0, 10), 0);  // nothing stale blocks it
  EXPECT_EQ(FileLockRegistry::Close(b), 0);
  EXPECT_FALSE(IsOpen(b));
}

TEST_F(FileLockRegistryTest, WaitingRequestIsGrantedWhenTheRangeIsReleased) {
  int a = OpenRw(), b = OpenRw();
  ASSERT_EQ(LockFd(a, F_WRLCK, 0, 0), 0);  // the whole file
  // -2 differs from both results of Lock, 0 and -1, so it means the waiter has not returned.
  std::atomic<int> result{-2};
  std::thread waiter([&] { result = LockFd(b, F_WRLCK, 3, 4, true); });
  // It cannot finish while a holds the file.
  usleep(50 * 1000);
  EXPECT_EQ(result.load(), -2);
  EXPECT_EQ(LockFd(a, F_UNLCK, 0, 0), 0);
  // If the unlock did not wake the waiter, the test would hang here rather than fail.
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(FromOtherProcess(path_, 3, 1), kLocked);
  // a's whole-file lock is gone and b holds just [3, 7), so bytes 0 to 2 are free.
  EXPECT_EQ(FromOtherProcess(path_, 0, 3), kFree);
  EXPECT_EQ(FileLockRegistry::Close(a), 0);
  EXPECT_EQ(FileLockRegistry::Close(b), 0);
}

TEST_F(FileLockRegistryTest, BadRequestsAreRefused) {
  int a = OpenRw();
  // Each case is refused with its own errno. For INT64_MAX - 5 with length 10 the end would
  // overflow the offset type, and a length of 0 at INT64_MAX leaves an empty range.
  struct Case {
    const char* what;
    int command;
    struct flock fl;
    int expected;
  } cases[] = {
      {"whence", F_SETLK,
       [] {
         auto f = Range(F_WRLCK, 0, 1);
         f.l_whence = SEEK_CUR;
         return f;
       }(),
       EOPNOTSUPP},
      {"command", F_GETLK, Range(F_WRLCK, 0, 1), EOPNOTSUPP},
      {"negative start", F_SETLK, Range(F_WRLCK, -1, 1), EINVAL},
      {"negative length", F_SETLK, Range(F_WRLCK, 10, -5), EINVAL},
      {"end past the largest offset", F_SETLK, Range(F_WRLCK, INT64_MAX - 5, 10), EINVAL},
      {"nothing left at the largest start", F_SETLK, Range(F_WRLCK, INT64_MAX, 0), EINVAL},
      {"unknown type", F_SETLK, Range(77, 0, 1), EINVAL},
      {"unlock of a range not held", F_SETLK, Range(F_UNLCK, 0, 1), EINVAL},
  };
  for (Case& c : cases) {
    // Cleared so that a value left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(FileLockRegistry::Lock(a, c.command, &c.fl), -1) << c.what;
    EXPECT_EQ(errno, c.expected) << c.what;
  }
  EXPECT_EQ(FileLockRegistry::Lock(a, F_SETLK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  // A range up to the largest offset exactly is fine.
  EXPECT_EQ(LockFd(a, F_WRLCK, INT64_MAX - 10, 10), 0);
  EXPECT_EQ(LockFd(a, F_UNLCK, INT64_MAX - 10, 10), 0);

  EXPECT_EQ(LockFd(9999, F_WRLCK, 0, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(FileLockRegistry::Close(a), 0);
  // The first Close forgot the descriptor, so the second is refused as unknown, just like the
  // number 9999 above.
  EXPECT_EQ(FileLockRegistry::Close(a), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(FileLockRegistry::Open((dir_ + "/missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileLockVariantTest, SmbMountsChooseTheirVariant) {
  using FileLocking::MakeFileObject;
  const int64_t cifs = FileLocking::kCifsMagic;
  // `type` serves only for its static type: the pointers passed are null and are never
  // dereferenced. The result tells whether the object is of that class or one derived from it.
  auto is = [](const std::unique_ptr<FileLocking::FileObject>& f, auto* type) {
    return dynamic_cast<decltype(type)>(f.get()) != nullptr;
  };
  FileLocking::WindowsFileObjectNoRanges* no_ranges = nullptr;
  FileLocking::PosixFileObject* posix = nullptr;
  // With a file-system number other than kCifsMagic the path plays no part, even one that looks
  // like an own mount.
  EXPECT_TRUE(is(MakeFileObject(0xEF53, "/tmp/.mnt_net_abcdef/x"), posix));
  auto own = MakeFileObject(cifs, "/tmp/.mnt_net_abcdef/x");
  EXPECT_TRUE(is(own, static_cast<FileLocking::WindowsFileObject*>(nullptr)));
  // Needed besides the previous check, because a cast to WindowsFileObject would also succeed for
  // a class derived from it.
  EXPECT_FALSE(is(own, no_ranges));
  EXPECT_FALSE(is(MakeFileObject(cifs, "/tmp/.mnt_net_abcdef"), no_ranges));
  // Seven characters follow the last underscore here instead of six, so the path no longer matches
  // the pattern and is treated like any other share.
  EXPECT_TRUE(is(MakeFileObject(cifs, "/tmp/.mnt_net_abcdefg/x"), no_ranges));
  EXPECT_TRUE(is(MakeFileObject(cifs, "/mnt/share/x"), no_ranges));
}

TEST_F(FileLockRegistryTest, WithoutRangesOnlyTheWholeFileLocksThroughFlock) {
  FileLocking::WindowsFileObjectNoRanges file;
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Works on the lock object directly, without the registry, so the test itself has to hold the
  // object's mutex for LockRange.
  std::unique_lock<std::mutex> hold(file.mutex);
  EXPECT_EQ(file.LockRange(hold, fd, 0, 10, FileLocking::kExclusive, false), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_FALSE(file.HasLocks());  // a failed system lock leaves no entry
  // The same exclusive request passes once it covers the whole file, the one range flock can
  // express.
  ASSERT_EQ(file.LockRange(hold, fd, 0, FileLocking::kWholeFile, FileLocking::kExclusive, false),
            0);
  pid_t pid = fork();
  if (pid == 0) {
    // flock locks belong to the open file description. The inherited `fd` shares the parent's and
    // would be granted the lock, so the child opens the file anew.
    int other = open(path_.c_str(), O_RDWR);
    // Exit status 0 means the lock was refused as expected. A failed open ends in 1, since flock
    // then reports EBADF and not EWOULDBLOCK.
    _exit(flock(other, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(file.UnlockRange(fd, 0, FileLocking::kWholeFile), 0);
  EXPECT_FALSE(file.HasLocks());
  close(fd);
}

}  // namespace
