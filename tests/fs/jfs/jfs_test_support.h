// Helpers of the JFS tests: volumes made by jfs_mkfs, loop devices of
// other sector sizes, fixtures of testing/jfs/jfs_fixtures.py and its
// listing, the full check through a request, jfs_fsck's verdict and free
// space, and the smallest size a refused copy names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>

#include "fs/framework/fs_test_support.h"
#include "fs/framework/read_volume.h"
#include "support/source_paths.h"

namespace jfstest {

using namespace resizer;

inline bool HaveJfsTools() {
  return fstest::HaveTool("jfs_mkfs") && fstest::HaveTool("jfs_fsck");
}

// An empty sparse file of `bytes` at `path`, made anew.
inline std::string NewImage(const std::string& path, uint64_t bytes) {
  fstest::Run("rm -f '" + path + "'; truncate -s " + std::to_string(bytes) + " '" + path + "'");
  return path;
}

// A loop device of `sector`-byte sectors over `backing`, detached when done;
// `device` is empty when losetup refused one.
struct LoopDevice {
  std::string device;
  LoopDevice(const std::string& backing, uint32_t sector) {
    const fstest::RunResult r =
        fstest::Run("losetup -f --show -b " + std::to_string(sector) + " '" + backing + "'");
    if (r.exitCode == 0) device = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopDevice() {
    if (!device.empty()) fstest::Run("losetup -d '" + device + "'");
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
};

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

// The fixture writer's listing of every file: path, size and content hash.
inline std::string Dump(const std::string& path) {
  fstest::RunResult r =
      fstest::Run("timeout 60 python3 '" + TestSupport::SourcePath("testing/jfs/jfs_fixtures.py") +
                  "' '" + path + "' --dump");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out;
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

// "clean" when jfs_fsck finds the volume clean, its output otherwise.
inline std::string FsckVerdict(const std::string& path) {
  const std::string out = fstest::Run("jfs_fsck -n -f '" + path + "'").out;
  return out.find("Filesystem is clean.") != std::string::npos ? "clean" : out;
}

// What jfs_fsck -n -f reports of `path`, run on a copy (it writes its
// superblock even so): every line beyond its phase and summary lines,
// since it exits 0 and ends "Filesystem is clean." over much it names.
inline std::string FsckReports(const std::string& path) {
  const std::string copy = path + ".fsck";
  fstest::Run("cp --sparse=always '" + path + "' '" + copy + "'");
  const std::string out = fstest::Run("jfs_fsck -n -f '" + copy + "' 2>&1").out;
  fstest::Run("rm -f '" + copy + "'");
  static const std::regex kStandard(
      "^(jfs_fsck version|processing started|processing terminated|The current device is|"
      "Block size in bytes|Filesystem size in blocks|\\*\\*Phase|\\s+\\d+ kilobytes|"
      "File system checked READ ONLY|Filesystem is clean\\.$|\\*\\*\\*\\*\\*)");
  std::string reports;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find_first_not_of(" \t") != std::string::npos && !std::regex_search(l, kStandard))
      reports += l + "\n";
  return reports;
}

// The smallest size ov_fsproc names for a copy of `image`: the size a copy
// into 16 MiB is told the volume needs, or 16 MiB when that copy is taken;
// 0 when it is refused without naming one.
inline uint64_t NamedSmallest(const fstest::ScratchDir& dir, const std::string& image) {
  constexpr uint64_t kFloor = 16 << 20;
  const std::string small = dir.File("small.img");
  fstest::Run("rm -f '" + small + "'");
  fstest::RunResult r =
      fstest::FsProc("copy '" + image + "' '" + small + "' --size " + std::to_string(kFloor));
  fstest::Run("rm -f '" + small + "'");
  if (r.keys["result"] == "0x0") return kFloor;
  const std::string needs = "The volume needs at least ";
  const size_t at = r.keys["message"].find(needs);
  return at == std::string::npos ? 0 : std::stoull(r.keys["message"].substr(at + needs.size()));
}

}  // namespace jfstest
