// Helpers of the JFS tests: volumes made by jfs_mkfs, fixtures of
// testing/jfs/jfs_fixtures.py, the full check through a request, and
// jfs_fsck's free space.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fs/framework/fs_test_support.h"
#include "fs/framework/read_volume.h"
#include "support/source_paths.h"

namespace jfstest {

using namespace resizer;

inline bool HaveJfsTools() {
  return fstest::HaveTool("jfs_mkfs") && fstest::HaveTool("jfs_fsck");
}

// A sparse file of `bytes` formatted by jfs_mkfs.
inline std::string MakeVolume(const fstest::ScratchDir& dir, const std::string& name,
                              uint64_t bytes, const std::string& label = "") {
  const std::string path = dir.File(name);
  fstest::Run("truncate -s " + std::to_string(bytes) + " '" + path + "'");
  const std::string l = label.empty() ? "" : " -L '" + label + "'";
  EXPECT_EQ(fstest::Run("jfs_mkfs -q" + l + " '" + path + "'").exitCode, 0);
  return path;
}

// Adds files (and the damage `variant` names) to a jfs_mkfs volume.
inline fstest::RunResult MakeFixture(const std::string& path, int files,
                                     const std::string& variant) {
  return fstest::Run("python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") + "' '" +
                     path + "' --files " + std::to_string(files) + " --variant " + variant);
}

using Outcome = fstest::VolumeRead;

// Detection and the full check, as a backup of the volume runs them; the
// volume's `length` in bytes, 0 for the whole file.
inline Outcome Check(const std::string& path, uint64_t length = 0) {
  return fstest::ReadVolume(path, {.length = length});
}

// The free kilobytes jfs_fsck reports.
inline std::string FsckFreeKilobytes(const std::string& path) {
  const std::string out = fstest::Run("jfs_fsck -n -f '" + path + "'").out;
  const size_t at = out.find(" kilobytes are available for use.");
  if (at == std::string::npos) return "";
  size_t from = out.rfind('\n', at) + 1;
  while (out[from] == ' ') ++from;
  return out.substr(from, at - from);
}

}  // namespace jfstest
