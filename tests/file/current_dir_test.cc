// The working directory: read once per process, reused after the process
// moves, and never replaced by another directory when it cannot be read.
// Its own test program, since the first successful read is kept.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file/posix_dir.h"
#include "support/temp_dir.h"

namespace {

TEST(CurrentDir, UnreadableFailsThenReadOnceAndKept) {
  char start[PATH_MAX];
  ASSERT_NE(getcwd(start, sizeof start), nullptr);
  const std::string pattern = TestSupport::MakeTempDir("ov_cwd");
  ASSERT_FALSE(pattern.empty());
  const std::string removed = pattern + "/removed";
  ASSERT_EQ(mkdir(removed.c_str(), 0755), 0);
  ASSERT_EQ(chdir(removed.c_str()), 0);
  ASSERT_EQ(rmdir(removed.c_str()), 0);

  std::unique_ptr<posix_dir> cwd;
  Common::Error e = OpenCurrentDir(cwd);
  EXPECT_FALSE(cwd) << "no fallback to another directory";
  EXPECT_EQ(e.Code(), kFileNotFound);
  EXPECT_EQ(e.Cause().Code(), Common::kErrPosix);

  ASSERT_EQ(chdir(pattern.c_str()), 0);
  e = OpenCurrentDir(cwd);
  ASSERT_FALSE(e) << e.Code();
  ASSERT_TRUE(cwd);
  char real[PATH_MAX];
  ASSERT_NE(realpath(pattern.c_str(), real), nullptr);
  EXPECT_EQ(cwd->Path(), real);

  ASSERT_EQ(chdir(start), 0);
  e = OpenCurrentDir(cwd);
  ASSERT_FALSE(e);
  EXPECT_EQ(cwd->Path(), real) << "the first reading is kept";
  rmdir(pattern.c_str());
}

}  // namespace
