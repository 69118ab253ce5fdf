// Creating directory paths, reading file-system flags, and the local-time
// switch, on real directories in a temporary directory.
#include "file/dir_path.h"

#include <linux/fs.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "file/dir_delegate.h"
#include "file/dir_iterator.h"
#include "file/file_flags.h"
#include "file/local_time.h"
#include "file/memory_file.h"
#include "local_fs_fixture.h"

namespace {

// A local directory that records every CreateDir attempt, and whose parents
// record into the same log.
class RecordingDir : public posix_dir {
 public:
  // `log` and `alive` are shared with every parent opened from here, so one list holds the
  // attempts of the whole chain in order. Both must outlive the directories, since the destructor
  // still writes through `alive`.
  RecordingDir(const std::string& path, std::vector<std::string>* log, int* alive)
      : posix_dir(path), log_(log), alive_(alive) {
    ++*alive_;
  }
  ~RecordingDir() override { --*alive_; }
  using posix_dir::OpenDir;
  // Returning the recording type keeps the walk upwards visible; a plain posix_dir would create
  // its directory without a trace in the log. The caller owns the result.
  posix_dir* OpenDir(const char16_t* name) override {
    std::string path;
    if (!GetPath(path, name)) return nullptr;
    return new RecordingDir(path, log_, alive_);
  }
  // The entry is written after the attempt, when the error state tells how it went, and names the
  // directory object that was asked.
  void CreateDir(const char16_t* name, const AccessRights* rights) override {
    posix_dir::CreateDir(name, rights);
    log_->push_back(Path() + (InError() ? " failed" : " made"));
  }

 private:
  std::vector<std::string>* log_;
  int* alive_;
};

using DirPathTest = LocalFsTest;

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(DirPathTest, CreatesMissingDirectoriesFromTheHighestDown) {
  // Only "a" exists, so the target fails at first, its parent a/b can be made at once, and the
  // second attempt at the target succeeds.
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  std::vector<std::string> log;
  int alive = 0;
  {
    RecordingDir target(Path("a/b/c"), &log, &alive);
    CreateDirPath(&target);
    EXPECT_FALSE(target.InError()) << target.error.Code();
    EXPECT_EQ(alive, 1) << "every parent it opened is gone; the target is not";
  }
  EXPECT_EQ(log, (std::vector<std::string>{Path("a/b/c") + " failed", Path("a/b") + " made",
                                           Path("a/b/c") + " made"}));
  EXPECT_TRUE(IsDirectory(Path("a/b/c")));
  EXPECT_EQ(Shell("stat -c %a '" + Path("a/b/c") + "'"), "755\n");

  // Existing: nothing is attempted.
  log.clear();
  RecordingDir existing(Path("a/b"), &log, &alive);
  CreateDirPath(&existing);
  EXPECT_FALSE(existing.InError());
  EXPECT_TRUE(log.empty());

  // Missing with an existing parent: one attempt.
  RecordingDir one(Path("a/one"), &log, &alive);
  CreateDirPath(&one);
  EXPECT_FALSE(one.InError());
  EXPECT_EQ(log, (std::vector<std::string>{Path("a/one") + " made"}));
}

TEST_F(DirPathTest, FailureClimbsToTheRootAndKeepsTheOwnError) {
  // A plain file in the middle of the path makes every attempt below it fail with ENOTDIR, so no
  // parent can help.
  WriteFile("file", "not a directory");
  std::vector<std::string> log;
  int alive = 0;
  RecordingDir target(Path("file/b/c"), &log, &alive);
  CreateDirPath(&target);
  EXPECT_EQ(target.error.Code(), kFileCreateError) << "the error of its own attempt";
  EXPECT_EQ(CauseErrno(target.error), ENOTDIR);
  EXPECT_EQ(NarrowParam(target.error, "path"), Path("file/b/c"));
  // How many directories lie between the temporary one and the root is not fixed, so the first
  // three entries and the last are checked rather than the whole list.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], Path("file/b/c") + " failed");
  EXPECT_EQ(log[1], Path("file/b") + " failed");
  EXPECT_EQ(log[2], Path("file") + " failed");
  EXPECT_EQ(log.back(), "/ failed") << "the walk ends at the root";
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(ReadFile("file"), "not a directory");
}

// A directory whose files know no "GUFL".
class MemoryFileDir : public rio_dir_delegate {
 public:
  using rio_dir_delegate::OpenI;
  // The name is ignored and each call hands a new memory file to the caller, who owns it.
  ri_file* OpenI(const char16_t*, bool) override { return Common::CreateMemoryFile().release(); }
};

TEST_F(DirPathTest, FileSystemFlagsMatchLsattr) {
  WriteFile("f", "x");
  int status = -1;
  // A probe: setting the flag shows whether the file system keeps inode flags, and the test is
  // skipped where it does not.
  Shell("chattr +d '" + Path("f") + "' 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "the file system of /tmp keeps no inode flags";
  uint32_t flags = 0;
  Common::Error result = GetFileSystemFlags(dir.get(), u"f", flags);
  EXPECT_FALSE(result) << result.Code();
  EXPECT_NE(flags & FS_NODUMP_FL, 0u);
  const std::string attrs = Shell("lsattr '" + Path("f") + "'");
  // Only the text before the first blank is searched, because the path printed after it may
  // contain a "d" of its own.
  EXPECT_NE(attrs.substr(0, attrs.find(' ')).find('d'), std::string::npos) << attrs;

  // A name that cannot be opened: the open's error, taken out of the directory.
  flags = 77;
  result = GetFileSystemFlags(dir.get(), u"missing", flags);
  EXPECT_EQ(result.Code(), kFileNotFound);
  EXPECT_FALSE(dir->InError());
  // The 77 marks an untouched value. A failed open leaves `flags` alone, while a file that opens
  // but does not know the code, as below, leaves it at zero.
  EXPECT_EQ(flags, 77u);

  // A file that does not know the code.
  MemoryFileDir memory;
  flags = 77;
  result = GetFileSystemFlags(&memory, u"any", flags);
  EXPECT_EQ(result.Code(), kFileNotSupported);
  EXPECT_EQ(flags, 0u);
}

TEST(LocalTime, TimestampsAreWrittenInLocalTime) {
  EXPECT_TRUE(Common::UseLocalTime());
}

}  // namespace
