// What every processor owes a damaged volume: the whole check reports the
// damage, and a copy refuses it without writing a byte of its destination
// (or, onto itself, of its source); so does every request that writes to the
// volume itself (a label, the dirty flag, the fix-up after a restore).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fs_test_support.h"

namespace fstest {

// Whether a damage table tries every request that writes on each of its
// rows. The ctest run tries them on a table's first row and, on the others,
// the check and both copies, which name each row's damage: the requests
// pass the one whole check the copies do, and eight runs of ov_fsproc a
// row made the damage tables most of the suite's time. OV_FULL_TABLES=1
// (the entries of the ctest label "full") tries them on every row.
inline bool EveryRowTakesEveryWrite() {
  const char* full = std::getenv("OV_FULL_TABLES");
  return full != nullptr && *full != '\0' && std::string(full) != "0";
}

// Every request that writes to `damaged` itself (a new label, the dirty flag
// alone and with a label, the fix-up after a restore with an empty filter)
// and a copy of it through a filter that keeps everything fail with `message` before their first
// write, leaving every byte of it as it was and no copy behind. `options` place the volume (a
// sector size).
inline void ExpectEveryWriteToItRefuses(const std::string& damaged, const std::string& message,
                                        const std::string& options = "") {
  const uint64_t bytes = FileBytes(damaged);
  const std::string before = Sha256(damaged, 0, bytes);
  const std::string empty = damaged + ".keep";
  // A filter that keeps every file: a filter narrows what a processor
  // reads, and the whole check must still come first.
  const std::string all = damaged + ".all";
  const std::string copy = damaged + ".filtered";
  Run(": > '" + empty + "'; head -c 8192 /dev/zero | tr '\\0' '\\377' > '" + all + "'; rm -f '" +
      copy + "'");
  for (const std::string& request :
       {"label " + damaged + " NEWLBL", "label " + damaged + " --dirty",
        "label " + damaged + " NEWLBL --dirty", "fixup " + damaged + " --keep " + empty,
        "copy " + damaged + " " + copy + " --keep " + all}) {
    SCOPED_TRACE(request);
    RunResult refused = FsProc(request + " " + options);
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    // A volume nothing recognises is copied as raw sectors, which no filter
    // narrows: that copy is refused for its filter.
    if (request.rfind("copy ", 0) != 0 || refused.keys["type"] != "unknown") {
      EXPECT_EQ(refused.keys["message"], message);
    }
    EXPECT_EQ(refused.keys.count("modified"), 0u) << refused.out;
  }
  EXPECT_NE(Run("test -e '" + copy + "'").exitCode, 0) << "the refused copy left its destination";
  Run("rm -f '" + empty + "' '" + all + "' '" + copy + "'");
  EXPECT_EQ(Sha256(damaged, 0, bytes), before) << "a refused request wrote the volume";
}

// Expects `check --full` of `damaged` to report `message` as errors and a
// copy of it into a new image of `bytes` random bytes in `dir` to fail with
// the same message, leaving that image as it was.
inline void ExpectCheckAndCopyRefuse(const std::string& damaged, const ScratchDir& dir,
                                     uint64_t bytes, const std::string& message) {
  RunResult full = FsProc("check " + damaged + " --full");
  EXPECT_EQ(full.keys["verdict"], "errors");
  EXPECT_EQ(full.keys["message"], message);
  const std::string dst = dir.File("refused-destination.img");
  WriteRandomFile(dst, bytes, 5);
  const std::string before = Sha256(dst, 0, bytes);
  RunResult refused = FsProc("copy " + damaged + " " + dst);
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_EQ(refused.keys["message"], message);
  EXPECT_EQ(Sha256(dst, 0, bytes), before) << "the refused copy wrote its destination";
}

// As ExpectCheckAndCopyRefuse into an image as large as `damaged`, and a
// copy of `damaged` onto itself at the same size (which reads no more than
// the used blocks, or nothing at all) fails with the same message too,
// leaving every byte of it as it was, as does every request that writes to
// it (ExpectEveryWriteToItRefuses).
inline void ExpectCheckAndEveryCopyRefuse(const std::string& damaged, const ScratchDir& dir,
                                          const std::string& message, bool everyWrite = true) {
  const uint64_t bytes = FileBytes(damaged);
  const std::string source = Sha256(damaged, 0, bytes);
  ExpectCheckAndCopyRefuse(damaged, dir, bytes, message);
  RunResult itself = FsProc("copy " + damaged + " " + damaged);
  EXPECT_NE(itself.exitCode, 0);
  EXPECT_EQ(itself.keys["message"], message);
  EXPECT_EQ(Sha256(damaged, 0, bytes), source) << "the refused copy wrote its source";
  if (everyWrite) ExpectEveryWriteToItRefuses(damaged, message);
}

// ExpectCheckAndEveryCopyRefuse on a row of a damage table: the requests
// that write to the volume itself on the table's first row (`first`), and
// on every row under OV_FULL_TABLES.
inline void ExpectCheckAndEveryCopyRefuseRow(bool first, const std::string& damaged,
                                             const ScratchDir& dir, const std::string& message) {
  ExpectCheckAndEveryCopyRefuse(damaged, dir, message, first || EveryRowTakesEveryWrite());
}

}  // namespace fstest
