// Program lookup: the system's binary directories come before PATH, PATH is
// read up to its first empty entry, and the cache is kept only while its
// answer stays executable.
#include "linux/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "linux_test_support.h"

namespace {

using linux_test::ScopedEnv;
using linux_test::TempDir;
using linux_test::WriteFile;

const std::vector<std::string> kSystemDirs = {"/sbin/",    "/usr/sbin/", "/usr/local/sbin/",
                                              "/bin/",     "/usr/bin/",  "/usr/local/bin/",
                                              "/lib/udev/"};

std::vector<std::string> SystemDirsAnd(std::vector<std::string> more) {
  std::vector<std::string> all = kSystemDirs;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

TEST(ProgramSearchDirs, SystemDirectoriesThenPathUpToItsFirstEmptyEntry) {
  struct Case {
    const char* path;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {nullptr, {}},
      {"", {}},
      {"/opt/x:/usr/bin::/opt/y", {"/opt/x/"}},
      {"/opt/x/:/opt/x:/opt/z", {"/opt/x/", "/opt/z/"}},
      {":/opt/a", {}},
      {"relative/bin:.:/opt/b", {"/opt/b/"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LinuxEx::ProgramSearchDirs(c.path), SystemDirsAnd(c.added))
        << (c.path ? c.path : "(unset)");
}

TEST(FindProgram, SystemDirectoriesWinOverPath) {
  TempDir dir;
  WriteFile(dir / "sh", "#!/bin/sh\n", 0755);
  ScopedEnv path("PATH", dir.path().c_str());
  const std::string found = LinuxEx::FindProgram("sh");
  EXPECT_TRUE(found == "/bin/sh" || found == "/usr/bin/sh") << found;
}

TEST(FindProgram, FindsInPathCachesAndSearchesAgainWhenGone) {
  TempDir first, second;
  const std::string name = "ovq_lookup_" + std::to_string(getpid());
  WriteFile(first / name, "#!/bin/sh\n", 0755);
  WriteFile(second / name, "#!/bin/sh\n", 0755);
  const std::string path_value = first.path() + ":" + second.path();
  ScopedEnv path("PATH", path_value.c_str());
  EXPECT_EQ(LinuxEx::FindProgram(name.c_str()), first / name);

  // A cached path is returned without a new search while it stays executable.
  const std::string swapped = second.path() + ":" + first.path();
  setenv("PATH", swapped.c_str(), 1);
  EXPECT_EQ(LinuxEx::FindProgram(name.c_str()), first / name);

  // Gone from there: searched again.
  unlink((first / name).c_str());
  EXPECT_EQ(LinuxEx::FindProgram(name.c_str()), second / name);
  unlink((second / name).c_str());
  EXPECT_EQ(LinuxEx::FindProgram(name.c_str()), "");
  // Missing programs are not remembered as missing.
  WriteFile(first / name, "#!/bin/sh\n", 0755);
  EXPECT_EQ(LinuxEx::FindProgram(name.c_str()), first / name);
}

TEST(FindProgram, OnlyExecutableFilesCount) {
  TempDir dir;
  const std::string pid = std::to_string(getpid());
  WriteFile(dir / ("ovq_plain_" + pid), "data", 0644);
  mkdir((dir / ("ovq_dir_" + pid)).c_str(), 0755);
  ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_EQ(LinuxEx::FindProgram(("ovq_plain_" + pid).c_str()), "");
  EXPECT_EQ(LinuxEx::FindProgram(("ovq_dir_" + pid).c_str()), "");
  // A name is one component: no climbing out of the search directories.
  EXPECT_EQ(LinuxEx::FindProgram("../bin/sh"), "");
  EXPECT_EQ(LinuxEx::FindProgram(""), "");
  EXPECT_EQ(LinuxEx::FindProgram(nullptr), "");
}

}  // namespace
