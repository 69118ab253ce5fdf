// What a damaged source must show through ov_fsproc: the whole check names
// its damage, and a copy to a new file, a copy onto itself at the same size
// and every request that writes to it (a label, the dirty flag, the fix-up)
// refuse it with that message before writing anything: no new file is left
// and the source keeps every byte. Its healthy twin checks
// clean and both copies succeed.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "damaged_volume.h"
#include "fs_test_support.h"

namespace fstest {

// The check and both copies of ExpectEveryCopyRefuses, without the other
// requests that write.
inline void ExpectCopiesRefuse(const std::string& image, const std::string& message,
                               const std::string& options = "",
                               const std::string& copyOptions = "") {
  RunResult check = FsProc("check " + image + " " + options);
  EXPECT_EQ(check.keys["verdict"], "errors") << check.out;
  EXPECT_EQ(check.keys["message"], message);
  const std::string before = Sha256(image, 0, FileBytes(image));
  const std::string copy = image + ".new";
  Run("rm -f '" + copy + "'");
  RunResult toNew = FsProc("copy " + image + " " + copy + " " + options + " " + copyOptions);
  EXPECT_NE(toNew.exitCode, 0) << toNew.out;
  EXPECT_EQ(toNew.keys["message"], message);
  struct stat st {};
  EXPECT_NE(stat(copy.c_str(), &st), 0) << "the refused copy left its destination";
  RunResult onItself = FsProc("copy " + image + " " + image + " " + options + " " + copyOptions);
  EXPECT_NE(onItself.exitCode, 0) << onItself.out;
  EXPECT_EQ(onItself.keys["message"], message);
  EXPECT_EQ(Sha256(image, 0, FileBytes(image)), before) << "the refused copy wrote its source";
}

// `options` place the source (a sector size); `copyOptions` are given to
// the copies only (a destination type).
inline void ExpectEveryCopyRefuses(const std::string& image, const std::string& message,
                                   const std::string& options = "",
                                   const std::string& copyOptions = "") {
  ExpectCopiesRefuse(image, message, options, copyOptions);
  ExpectEveryWriteToItRefuses(image, message, options);
}

// A row of a damage table: ExpectEveryCopyRefuses on the first row of a
// table (`first`) and on every row under OV_FULL_TABLES, ExpectCopiesRefuse
// on the others.
inline void ExpectRowRefused(bool first, const std::string& image, const std::string& message,
                             const std::string& options = "", const std::string& copyOptions = "") {
  if (first || EveryRowTakesEveryWrite())
    ExpectEveryCopyRefuses(image, message, options, copyOptions);
  else
    ExpectCopiesRefuse(image, message, options, copyOptions);
}

// The healthy twin: checks clean, and both copies succeed. The copy to a
// new file is left at `image` + ".new" for the native checker.
inline void ExpectEveryCopyPasses(const std::string& image, const std::string& options = "",
                                  const std::string& copyOptions = "") {
  RunResult check = FsProc("check " + image + " " + options);
  EXPECT_EQ(check.keys["verdict"], "clean") << check.out;
  const std::string copy = image + ".new";
  Run("rm -f '" + copy + "'");
  RunResult toNew = FsProc("copy " + image + " " + copy + " " + options + " " + copyOptions);
  EXPECT_EQ(toNew.keys["result"], "0x0") << toNew.out;
  RunResult onItself = FsProc("copy " + image + " " + image + " " + options + " " + copyOptions);
  EXPECT_EQ(onItself.keys["result"], "0x0") << onItself.out;
}

}  // namespace fstest
