// What every processor owes a damaged volume: the whole check reports the
// damage, and a copy refuses it without writing a byte of its destination
// (or, onto itself, of its source).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fs_test_support.h"

namespace fstest {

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
// leaving every byte of it as it was.
inline void ExpectCheckAndEveryCopyRefuse(const std::string& damaged, const ScratchDir& dir,
                                          const std::string& message) {
  const uint64_t bytes = FileBytes(damaged);
  const std::string source = Sha256(damaged, 0, bytes);
  ExpectCheckAndCopyRefuse(damaged, dir, bytes, message);
  RunResult itself = FsProc("copy " + damaged + " " + damaged);
  EXPECT_NE(itself.exitCode, 0);
  EXPECT_EQ(itself.keys["message"], message);
  EXPECT_EQ(Sha256(damaged, 0, bytes), source) << "the refused copy wrote its source";
}

}  // namespace fstest
