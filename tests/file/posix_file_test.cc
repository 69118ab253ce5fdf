// Local files: reading, writing, positioning and truncation checked against
// the files on disk; exclusive opens against other openers (this process and
// another one); byte-range locks; and the IOCTL codes checked against
// filefrag, lsattr and stat.
#include "file/posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "file/posix_requests.h"
#include "local_fs_fixture.h"

namespace {

using PosixFileTest = LocalFsTest;

// Gives null when Create fails, with the reason in dir.error, so callers assert the pointer first.
// A failed write still returns the file, with the error stored in it. The position is left behind
// the content, which is why tests seek before they read.
std::unique_ptr<posix_file> CreateWith(posix_dir& dir, const char16_t* name,
                                       const std::string& content) {
  std::unique_ptr<posix_file> f(dir.Create(name, true, nullptr));
  if (f) Write(*f, content.data(), content.size());
  return f;
}

TEST_F(PosixFileTest, ReadWriteSeekTruncateMatchTheFileOnDisk) {
  auto f = CreateWith(*dir, u"a", "hello world");
  ASSERT_TRUE(f) << dir->error.Code();
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(ReadFile("a"), "hello world");
  EXPECT_EQ(f->SeekEnd(0), 11);
  EXPECT_EQ(f->Size(), 11);
  EXPECT_EQ(f->SeekRel(0), 11) << "Size keeps the position";

  char buffer[64] = {};
  // Starts at a value no read here can return, so a count that was never written would show.
  uint64_t count = 99;
  f->Seek(0);
  f->Read(buffer, 5, count);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  f->Read(buffer, sizeof buffer, count);  // across the end
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::string(buffer, 6), " world");
  f->Read(buffer, sizeof buffer, count);  // at the end
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(f->InError());

  // Positioned reads neither use nor move the position.
  EXPECT_FALSE(f->Pread(buffer, 1, 3, count));
  EXPECT_EQ(std::string(buffer, count), "ell");
  // A start beyond the 11 bytes is a success with count 0, the same as a plain read at the end.
  EXPECT_FALSE(f->Pread(buffer, 100, 3, count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(f->SeekRel(0), 11);

  EXPECT_EQ(f->Seek(100), 100) << "seeking past the end succeeds";
  f->Truncate(4);
  EXPECT_EQ(f->SeekRel(0), 100) << "truncation does not move the position";
  f->Flush();
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(ReadFile("a"), "hell");

  // Writing past the end after a seek leaves a gap of zeros.
  f->Seek(6);
  Write(*f, "!", 1);
  // The length is given because the text contains zero bytes; without it the string would stop
  // after "hell". The 7 bytes are 4 kept by the truncation, 2 of gap at offsets 4 and 5, and the
  // "!" written at 6.
  EXPECT_EQ(ReadFile("a"), std::string("hell\0\0!", 7));
}

TEST_F(PosixFileTest, ExactHelpersReportShortTransfers) {
  auto f = CreateWith(*dir, u"short", "abcd");
  ASSERT_TRUE(f);
  f->Seek(0);
  char buffer[10];
  // Asks for 10 bytes where 4 exist. The member Read reports that as a short count without an
  // error; this free function needs the full size and stores kFileEndOfFile in the file.
  Read(*f, buffer, sizeof buffer);
  EXPECT_EQ(f->error.Code(), kFileEndOfFile);

  // A full device: a short count without an error, which the exact helper
  // turns into "The disk is full.".
  posix_dir dev("/dev");
  std::unique_ptr<posix_file> full(dev.OpenO(u"full", true));
  ASSERT_TRUE(full) << dev.error.Code();
  uint64_t count = 7;
  full->Write("xyz", 3, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(full->InError());
  Write(*full, "xyz", 3);
  EXPECT_EQ(full->error.Code(), kFileDiskFull);
}

TEST_F(PosixFileTest, FileInErrorDoesNothingUntilTheErrorIsTaken) {
  auto f = CreateWith(*dir, u"e", "data");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Seek(-1), 0);
  EXPECT_EQ(f->error.Code(), kFileSeekError);
  EXPECT_EQ(CauseErrno(f->error), EINVAL);

  char buffer[4];
  // Set to nonzero before the calls, so the zeros below prove that Read and Write clear the count
  // even when they refuse to work.
  uint64_t count = 5;
  f->Read(buffer, 4, count);
  EXPECT_EQ(count, 0u);
  f->Write("zz", 2, count);
  EXPECT_EQ(count, 0u);
  f->Truncate(0);
  // This code is one the file does not support. Sent while the seek error is stored, it leaves
  // that error alone; sent again after TakeError, it gives kFileNotSupported, which shows that the
  // first call was skipped and not merely silent.
  IoctlRequest unknown{IoctlCode::NCDR};
  f->IOCTL(&unknown);
  EXPECT_EQ(f->error.Code(), kFileSeekError) << "the first error stays";
  EXPECT_EQ(ReadFile("e"), "data");
  EXPECT_EQ(f->Seek(2), 2) << "positioning runs also in error";

  // TakeError hands over the stored error and clears it. Without this step the next IOCTL would be
  // skipped like the calls above.
  EXPECT_EQ(f->TakeError().Code(), kFileSeekError);
  f->IOCTL(&unknown);
  EXPECT_EQ(f->error.Code(), kFileNotSupported);
  // Codes are compared as 64 bits.
  f->TakeError();
  // The low 32 bits equal GUFL, which is a supported code, so a comparison cut to 32 bits would
  // wrongly accept this request.
  IoctlRequest high{IoctlCode::GUFL | (1ull << 40)};
  f->IOCTL(&high);
  EXPECT_EQ(f->error.Code(), kFileNotSupported);
}

TEST_F(PosixFileTest, OpenWithoutSharingIsRefusedToASecondOpener) {
  WriteFile("x", "content");
  std::unique_ptr<posix_file> first(dir->OpenIO(u"x", false));
  ASSERT_TRUE(first) << dir->error.Code();

  // Another opener in this process.
  std::unique_ptr<posix_file> second(dir->OpenI(u"x", false));
  EXPECT_FALSE(second);
  EXPECT_EQ(dir->error.Code(), kFileAccessDenied);
  EXPECT_EQ(dir->error.Cause().Code(), kFileLockFailed);
  // A sharing opener is not refused.
  std::unique_ptr<posix_file> shared(dir->OpenI(u"x", true));
  EXPECT_TRUE(shared);

  // Another process asking for a read lock is refused too.
  int status = -1;
  // The check runs in a separate process because record locks taken through fcntl do not conflict
  // within one process. LOCK_NB makes a refused lock raise an exception at once instead of
  // waiting, and the uncaught exception turns into a nonzero exit status.
  Shell("python3 -c \"import fcntl,sys; f=open('" + Path("x") +
            "'); fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\" 2>/dev/null",
        &status);
  EXPECT_NE(status, 0) << "the other process got the lock";

  // Once the first opener is gone the file is free again.
  shared.reset();
  first.reset();
  Shell("python3 -c \"import fcntl,sys; f=open('" + Path("x") +
            "'); fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\" 2>/dev/null",
        &status);
  EXPECT_EQ(status, 0);
  second.reset(dir->OpenI(u"x", false));
  EXPECT_TRUE(second) << dir->error.Code();
}

TEST_F(PosixFileTest, FileLockedByAnotherProcessIsRefused) {
  WriteFile("held", "content");
  const std::string marker = Path("locked");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The marker file is created only after lockf has returned, so its existence proves that the
    // lock is held. The file is opened with 'r+' because an exclusive lock needs write access, and
    // the long sleep keeps the lock until the test kills the process.
    const std::string script = "import fcntl,time\nf=open('" + Path("held") +
                               "','r+')\nfcntl.lockf(f, fcntl.LOCK_EX)\nopen('" + marker +
                               "','w').close()\ntime.sleep(600)\n";
    execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp fails. _exit leaves the child without running the test program's exit
    // handlers or flushing its copied output buffers a second time.
    _exit(127);
  }
  // The wait below ends when the marker appears or after 4800 tries of 25 ms, which is 120
  // seconds. That is well under the script's 600 seconds of sleep, so the lock is still held when
  // the wait succeeds.
  struct stat st;
  // A loaded machine may take many seconds to start the interpreter.
  for (int i = 0; i < 4800 && stat(marker.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(stat(marker.c_str(), &st), 0) << "the other process did not lock the file";

  std::unique_ptr<posix_file> f(dir->OpenI(u"held", false));
  EXPECT_FALSE(f);
  EXPECT_EQ(dir->error.Code(), kFileAccessDenied);
  EXPECT_EQ(dir->error.Cause().Code(), kFileLockFailed);
  // Creating it without sharing is refused before anything is truncated.
  f.reset(dir->Create(u"held", false, nullptr));
  EXPECT_FALSE(f);
  EXPECT_EQ(dir->error.Code(), kFileAccessDenied);
  EXPECT_EQ(ReadFile("held"), "content");
  // With sharing it is truncated at open.
  f.reset(dir->Create(u"held", true, nullptr));
  // The other process still holds its lock here. Record locks are advisory, so they do not stop an
  // opener that shares the file from truncating it.
  EXPECT_TRUE(f);
  EXPECT_EQ(ReadFile("held"), "");

  // The script would otherwise sleep on with the file locked; waitpid then reaps the child so that
  // no zombie stays behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST_F(PosixFileTest, ByteRangeLocksActOnlyOnSharedFiles) {
  WriteFile("r", std::string(100, 'r'));
  // Both openers live in this process and still have to conflict below, so the locks must belong
  // to the opener and not to the process as a whole.
  std::unique_ptr<posix_file> a(dir->OpenIO(u"r", true));
  std::unique_ptr<posix_file> b(dir->OpenIO(u"r", true));
  ASSERT_TRUE(a && b);
  a->LockExclusive(0, 10, false);
  EXPECT_FALSE(a->InError());
  // Taken as start and length, this asks for bytes 5 to 14 and overlaps the exclusive range 0 to
  // 9. The next attempt starts at 10, directly behind that range, and is granted.
  b->LockShared(5, 10, false);
  EXPECT_EQ(b->error.Code(), kFileLockFailed);
  // The refused lock stays stored in b until it is taken, so without this the next InError check
  // would report the old failure.
  b->TakeError();
  b->LockShared(10, 10, false);
  EXPECT_FALSE(b->InError());
  a->Unlock(0, 10);
  EXPECT_FALSE(a->InError());
  b->LockShared(0, 10, false);
  EXPECT_FALSE(b->InError());

  // Without sharing the lock operations do nothing.
  WriteFile("solo", "s");
  std::unique_ptr<posix_file> solo(dir->OpenIO(u"solo", false));
  ASSERT_TRUE(solo);
  solo->LockShared(0, 1, false);
  solo->LockExclusive(0, 1, false);
  solo->Unlock(0, 1);
  EXPECT_FALSE(solo->InError());
}

TEST_F(PosixFileTest, OpenFailuresNameThePath) {
  // The parent folder does not exist, so creation fails with ENOENT. The "path" parameter must
  // hold the full path, the directory's own joined with the name, and not just the name passed in.
  std::unique_ptr<posix_file> f(dir->Create(u"missing/file", false, nullptr));
  EXPECT_FALSE(f);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  EXPECT_EQ(NarrowParam(dir->error, "path"), Path("missing/file"));
  EXPECT_EQ(CauseErrno(dir->error), ENOENT);

  f.reset(dir->OpenI(u"nothing", true));
  EXPECT_FALSE(f);
  EXPECT_EQ(dir->error.Code(), kFileNotFound);
  // A successful open clears the directory's error.
  WriteFile("there", "");
  // Unlike a file in error, a directory goes on working: this open runs while the failure of the
  // previous one is still stored, and its success removes it.
  f.reset(dir->OpenI(u"there", true));
  EXPECT_TRUE(f);
  EXPECT_FALSE(dir->InError());
}

// What filefrag -v reports: the block size and the extents in blocks.
struct FilefragReport {
  int64_t block_size = 0;
  struct Extent {
    int64_t logical, last, physical;
  };
  std::vector<Extent> extents;
};

// Runs filefrag and picks out two kinds of line, the summary with the block size and one line per
// extent; other lines match neither pattern and are passed over. The -s option syncs the file
// before it is mapped. If no summary is found, block_size stays 0.
FilefragReport RunFilefrag(const std::string& path) {
  FilefragReport report;
  for (const std::string& l :
       LocalFsTest::Lines(LocalFsTest::Shell("filefrag -s -v '" + path + "' 2>&1"))) {
    long long blocks = 0, size = 0;
    // For "(256 blocks of 4096 bytes)" this finds the text after 256, and rfind steps back to the
    // nearest bracket before it, so a bracket inside the file's path is not mistaken for the
    // start. The scan then yields size 4096.
    const size_t of = l.find(" blocks of ");
    if (of != std::string::npos &&
        sscanf(l.c_str() + l.rfind('(', of), "(%lld blocks of %lld", &blocks, &size) == 2)
      report.block_size = size;
    long long index, logical, last, physical, physical_last, length;
    // The leading space in the pattern skips the padding before the index. Only a line that
    // delivers all six numbers counts as an extent, which drops the column headings.
    if (sscanf(l.c_str(), " %lld: %lld.. %lld: %lld.. %lld: %lld:", &index, &logical, &last,
               &physical, &physical_last, &length) == 6)
      report.extents.push_back({logical, last, physical});
  }
  return report;
}

// Data extents as filefrag reports them, in bytes, adjacent ones merged.
std::vector<std::pair<int64_t, int64_t>> FilefragExtents(const std::string& path) {
  const FilefragReport report = RunFilefrag(path);
  std::vector<std::pair<int64_t, int64_t>> extents;
  for (const auto& e : report.extents) {
    const int64_t start = e.logical * report.block_size;
    // The last block is inclusive, hence the added 1: blocks 128 to 128 of 4096 bytes become start
    // 524288 and length 4096.
    const int64_t length = (e.last - e.logical + 1) * report.block_size;
    // filefrag starts a new extent wherever the place on disk changes, even if the data is
    // continuous in the file. Joining neighbours makes the list comparable with file ranges, which
    // say nothing about the disk.
    if (!extents.empty() && extents.back().first + extents.back().second == start)
      extents.back().second += length;
    else
      extents.emplace_back(start, length);
  }
  return extents;
}

// Sends the request and unpacks its answer: extents[0] is the number of ranges, followed by a
// start and a length for each. Two blocks at 0 and 512 KiB arrive as 2, 0, 4096, 524288, 4096. The
// array belongs to the caller and is freed here with delete[].
std::vector<std::pair<int64_t, int64_t>> AllocatedRanges(posix_file& f, int64_t start,
                                                         int64_t length) {
  AllocatedRangesRequest request;
  request.code = IoctlCode::ALCM;
  request.start = start;
  request.length = length;
  f.IOCTL(&request);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // An empty list can mean no data or a failed request, so the tests also check InError
  // afterwards.
  if (request.extents == nullptr) return ranges;
  for (int64_t i = 0; i < request.extents[0]; ++i)
    ranges.emplace_back(request.extents[1 + 2 * i], request.extents[2 + 2 * i]);
  delete[] request.extents;
  return ranges;
}

TEST_F(PosixFileTest, AllocatedRangesOfASparseFileMatchFilefrag) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  std::unique_ptr<posix_file> f(dir->Create(u"sparse", true, nullptr));
  ASSERT_TRUE(f);
  // Builds 4096 bytes of data at offset 0, a hole, 4096 bytes at 512 KiB and another hole up to 1
  // MiB. The final Truncate only raises the size and writes no data.
  const std::string block(4096, 'x');
  Write(*f, block.data(), block.size());
  f->Seek(512 * 1024);
  Write(*f, block.data(), block.size());
  f->Truncate(1024 * 1024);
  f->Flush();
  ASSERT_FALSE(f->InError());
  f->Seek(777);

  const Ranges expected = FilefragExtents(Path("sparse"));
  ASSERT_EQ(expected, (Ranges{{0, 4096}, {512 * 1024, 4096}})) << "filefrag disagrees";
  EXPECT_EQ(AllocatedRanges(*f, 0, 1024 * 1024), expected);
  EXPECT_EQ(f->SeekRel(0), 777) << "the position is kept";
  EXPECT_FALSE(f->InError());

  // Answers are clipped to the requested range and to the data. From 8192, 600 KiB reach to
  // 622592, past the second block's end at 528384, so that block comes back whole. In the last
  // case 516 * 1024 - 1 is 528383, the final data byte, which leaves a length of 1.
  const struct {
    int64_t start, length;
    Ranges ranges;
  } cases[] = {
      {0, 2048, {{0, 2048}}},                    // ends inside data
      {8192, 4096, {}},                          // wholly inside a hole
      {8192, 600 * 1024, {{512 * 1024, 4096}}},  // starts in a hole
      {-100, 200, {{0, 100}}},                   // starts before the file
      {0, 0, {}},                                // empty range
      {0, -5, {}},                               // negative length
      {2 * 1024 * 1024, 4096, {}},               // beyond the end
      {INT64_MAX - 10, INT64_MAX, {}},           // end saturates
      {516 * 1024 - 1, INT64_MAX, {{516 * 1024 - 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.length);
    EXPECT_EQ(AllocatedRanges(*f, c.start, c.length), c.ranges);
    EXPECT_FALSE(f->InError());
  }
}

TEST_F(PosixFileTest, DeviceSectorMatchesFilefragPhysicalBlocks) {
  std::unique_ptr<posix_file> f(dir->Create(u"blocks", true, nullptr));
  ASSERT_TRUE(f);
  const std::string data(3 * 4096, 'b');
  Write(*f, data.data(), data.size());
  f->Truncate(64 * 4096);  // a hole after the data
  f->Flush();
  ASSERT_FALSE(f->InError());

  const FilefragReport report = RunFilefrag(Path("blocks"));
  ASSERT_FALSE(report.extents.empty());
  ASSERT_EQ(report.extents[0].logical, 0);
  // Blocks 0 to 2 must lie in one extent, because the expected sector is found by adding the
  // logical block number to the extent's first physical block.
  ASSERT_GE(report.extents[0].last, 2) << "the data is not in one extent";
  const uint64_t physical = static_cast<uint64_t>(report.extents[0].physical);
  const uint64_t per_block = static_cast<uint64_t>(report.block_size) / 512;
  ASSERT_GT(per_block, 0u);

  f->Seek(4096 + 1024 + 1);  // logical block 1, third sector of it
  DeviceSectorRequest request;
  request.code = IoctlCode::GSEC;
  request.reserved = 7;
  f->IOCTL(&request);
  if (f->error.Code() == kFileAccessDenied || CauseErrno(f->error) == EPERM)
    GTEST_SKIP() << "mapping blocks needs CAP_SYS_RAWIO";
  ASSERT_FALSE(f->InError()) << f->error.Code();
  // Offset 5121 is in file sector 10. With 4096-byte blocks, per_block is 8, so place is 2 and the
  // logical block is 1: the expected sector is (physical + 1) * 8 + 2. The sectors left are 8 - 2
  // = 6, counting the current one.
  const uint64_t file_sector = (4096 + 1024 + 1) / 512;
  const uint64_t place = file_sector % per_block;
  EXPECT_EQ(request.sector, (physical + file_sector / per_block) * per_block + place);
  EXPECT_EQ(request.sectors_left, per_block - place);
  EXPECT_EQ(request.reserved, 0);

  // Block 40 lies behind the three data blocks but inside the 64-block file. A hole is therefore
  // no error; the answer is a sector with all bits set.
  f->Seek(40 * 4096);
  f->IOCTL(&request);
  EXPECT_FALSE(f->InError());
  EXPECT_EQ(request.sector, ~0ull) << "inside a hole";
}

TEST_F(PosixFileTest, InodeFlagsMatchLsattr) {
  WriteFile("flags", "f");
  int status = -1;
  Shell("chattr +d '" + Path("flags") + "' 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "the file system of /tmp keeps no inode flags";
  std::unique_ptr<posix_file> f(dir->OpenIO(u"flags", true));
  ASSERT_TRUE(f);
  FileFlagsRequest get;
  get.code = IoctlCode::GUFL;
  f->IOCTL(&get);
  ASSERT_FALSE(f->InError());
  EXPECT_NE(get.flags & FS_NODUMP_FL, 0u) << "lsattr shows 'd'";

  FileFlagsRequest set;
  set.code = IoctlCode::SUFL;
  // The flags just read are kept and one is added, so the 'd' set by chattr is not dropped by
  // writing the new value.
  set.flags = get.flags | FS_NOATIME_FL;
  f->IOCTL(&set);
  ASSERT_FALSE(f->InError());
  const std::string attrs = Shell("lsattr '" + Path("flags") + "'");
  // Only the text before the first space is searched, since the path printed after it could
  // contain an 'A' of its own.
  EXPECT_NE(attrs.substr(0, attrs.find(' ')).find('A'), std::string::npos) << attrs;

  // A file that keeps no flags: the failure carries the system error.
  posix_dir proc("/proc/self");
  std::unique_ptr<posix_file> status_file(proc.OpenI(u"status", true));
  ASSERT_TRUE(status_file);
  status_file->IOCTL(&get);
  // The failure is reported as kFileWriteError although this request only reads the flags.
  EXPECT_EQ(status_file->error.Code(), kFileWriteError);
  EXPECT_NE(CauseErrno(status_file->error), 0);
}

TEST_F(PosixFileTest, FileTimesMatchStatAlsoBefore1970) {
  std::unique_ptr<posix_file> f(dir->Create(u"times", true, nullptr));
  ASSERT_TRUE(f);
  FileTimesRequest request;
  request.code = IoctlCode::SFTM;
  request.modification = 981173106123;  // 2001-02-03 04:05:06.123 UTC
  request.creation = 1;
  // The nanoseconds of a timespec cannot be negative, so -1500 ms has to become -2 s plus
  // 500,000,000 ns. Plain division would round towards zero and give -1 s with a negative rest.
  // stat prints the same moment as -1.5.
  request.access = -1500;  // half a second before 1969-12-31 23:59:59
  f->IOCTL(&request);
  ASSERT_FALSE(f->InError()) << f->error.Code();
  EXPECT_EQ(Shell("stat -c '%.9Y %.9X' '" + Path("times") + "'"),
            "981173106.123000000 -1.500000000\n");
}

TEST_F(PosixFileTest, AppendModePositionedReadsAndRawIoctl) {
  auto f = CreateWith(*dir, u"log", "abc");
  ASSERT_TRUE(f);
  IoctlRequest append{IoctlCode::SAMI};
  f->IOCTL(&append);
  ASSERT_FALSE(f->InError());
  // In append mode the write ignores this position and lands at the end; otherwise the file would
  // read "xyz".
  f->Seek(0);
  Write(*f, "xyz", 3);
  EXPECT_EQ(ReadFile("log"), "abcxyz");

  PreadRequest pread_request;
  pread_request.code = IoctlCode::PRED;
  f->IOCTL(&pread_request);
  // The request hands out the file itself, seen as its pread_file base, and no new object. The
  // pointer is good only while f lives and must not be deleted.
  EXPECT_EQ(pread_request.file, static_cast<pread_file*>(f.get()));

  int block_size = 0;
  UnixIoctlRequest raw;
  raw.code = IoctlCode::UIOC;
  raw.command = FIGETBSZ;
  raw.argument = &block_size;
  f->IOCTL(&raw);
  EXPECT_EQ(raw.result, 0);
  EXPECT_EQ(std::to_string(block_size) + "\n", Shell("stat -f -c %S '" + Path("log") + "'"));
  raw.command = 0x7fff1234;  // no such request
  f->IOCTL(&raw);
  EXPECT_EQ(raw.result, -1);
  EXPECT_EQ(raw.error_number, ENOTTY);
  EXPECT_FALSE(f->InError()) << "raw ioctls store nothing";
}

// Does nothing, but has to exist: a signal set to SIG_IGN would be discarded without interrupting
// the blocked read.
void IgnoreSignal(int) {}

TEST_F(PosixFileTest, ReadsInterruptedBySignalsAreRetried) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::unique_ptr<posix_file> f(dir->OpenIO(u"fifo", true));  // read-write: no wait for a peer
  ASSERT_TRUE(f) << dir->error.Code();

  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked read sees EINTR
  sigaction(SIGUSR1, &action, &old);
  // Taken here and not inside the lambda, where pthread_self would name the poking thread. The
  // signals have to hit the thread that is blocked in the read.
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    // Up to 20 signals, 10 ms apart, arrive while the pipe is still empty; only then are the 4
    // bytes written. A read that gave up on EINTR would fail before that.
    for (int i = 0; i < 20 && !done; ++i) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int fd = open(Path("fifo").c_str(), O_WRONLY);
    (void)!write(fd, "ping", 4);
    close(fd);
  });
  char buffer[4] = {};
  Read(*f, buffer, 4);
  done = true;
  // The thread must be finished before the old handler returns, because a late SIGUSR1 under the
  // default action would end the whole test program.
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(f->InError()) << f->error.Code();
  EXPECT_EQ(std::string(buffer, 4), "ping");
}

TEST_F(PosixFileTest, WritingPastTheFileSizeLimitGivesAShortCount) {
  std::unique_ptr<posix_file> f(dir->Create(u"limited", true, nullptr));
  ASSERT_TRUE(f);
  // The size limit is set in a child so that it does not affect the tests that follow. The child
  // inherits the open file.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first open for writing made SIGXFSZ ignored, so this is EFBIG.
    struct rlimit limit {
      4096, 4096
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string data(8192, 'l');
    uint64_t count = 0;
    f->Write(data.data(), data.size(), count);
    // Expectations recorded in the child would be lost to the parent, so the result travels in the
    // exit status. Of 8192 bytes the first 4096 fit under the limit, and the count must say so
    // without an error.
    _exit(count == 4096 && !f->InError() ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
