// Helpers of the ReiserFS tests: volumes made by mkreiserfs, the fixture
// writer of testing/reiserfs (files, pending journal transactions, damage,
// and an independent reader of file contents), reiserfsck's verdict and the
// check through a request.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fs/framework/copy_refusal.h"
#include "fs/framework/fs_test_support.h"
#include "fs/framework/read_volume.h"
#include "support/source_paths.h"

namespace reiserfstest {

using namespace resizer;

// The Debian tools live in the system directories.
inline const std::string kSbin = "PATH=$PATH:/usr/sbin:/sbin; ";

inline bool HaveTools() {
  return fstest::HaveTool("mkreiserfs") && fstest::HaveTool("reiserfsck") &&
         fstest::HaveTool("debugreiserfs");
}

// A sparse file of `bytes` made by mkreiserfs with `options`.
inline std::string MakeVolume(const fstest::ScratchDir& dir, const std::string& name,
                              uint64_t bytes, const std::string& options = "") {
  const std::string path = dir.File(name);
  fstest::Run("truncate -s " + std::to_string(bytes) + " '" + path + "'");
  EXPECT_EQ(
      fstest::Run(kSbin + "mkreiserfs -q -f " + options + " '" + path + "' >/dev/null").exitCode,
      0);
  return path;
}

// Runs the fixture writer: "files", "journal", "damage" or "verify".
inline fstest::RunResult Fixture(const std::string& command, const std::string& path,
                                 const std::string& args = "") {
  return fstest::Run("python3 '" + TestSupport::SourcePath("testing/reiserfs/reiserfs_fixture.py") +
                     "' " + command + " '" + path + "' " + args);
}

// The files of the root with their md5, read by the fixture's own reader.
inline std::string Contents(const std::string& path) {
  return Fixture("verify", path).out;
}

// reiserfsck's read-only check (it replays a pending journal first); true
// when it finds the volume clean.
inline bool FsckClean(const std::string& path, std::string* out = nullptr) {
  fstest::RunResult r =
      fstest::Run(kSbin + "echo Yes | reiserfsck --check '" + path + "' 2>&1; echo rc=$?");
  if (out != nullptr) *out = r.out;
  return r.keys["rc"] == "0" && r.out.find("No corruptions found") != std::string::npos;
}

// The superblock as debugreiserfs prints it.
inline std::string Debug(const std::string& path, const std::string& options = "") {
  return fstest::Run(kSbin + "debugreiserfs " + options + " '" + path + "' 2>&1; true").out;
}

// The number after the colon of the line of debugreiserfs's output that
// begins with `what`; 0 when there is none.
inline uint64_t DebugNumber(const std::string& out, const std::string& what) {
  const size_t line = out.find("\n" + what);
  if (line == std::string::npos) return 0;
  const size_t colon = out.find(':', line);
  return colon == std::string::npos ? 0 : std::stoull(out.substr(colon + 1));
}

using Outcome = fstest::VolumeRead;

// Detection and the check of `mode` (0 the full check), with the
// description saved.
inline Outcome Check(const std::string& path, uint32_t mode = 0) {
  return fstest::ReadVolume(path, {.extraSteps = mode});
}

inline std::string Label(const PartitionInformation& info) {
  return fstest::LabelText(info);
}

// sha256 of blocks [first, first + count) of a volume.
inline std::string BlockSha(const std::string& path, uint64_t blockBytes, uint64_t first,
                            uint64_t count) {
  return fstest::Sha256(path, first * blockBytes, count * blockBytes);
}

// The `bytes` lowest bytes of `value`, little-endian.
inline std::string Le(uint64_t value, size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

// One field of an object changed: `bytes` at `at` bytes into the stat data
// of `path` (`entry` false) or into the entry head naming it, found in the
// leaf by reiserfs_leaf_items.py.
struct FieldDamage {
  const char* what;
  const char* path;
  bool entry;
  uint32_t at;
  std::string bytes;
  const char* fsck;  // what reiserfsck says of it
  const char* message;
};

// Copies `pristine` to `image`, applies `kind` with dd to a stat data of
// `statBytes` bytes (the layout the row is written for), and expects
// reiserfsck to name it and every request that writes (ExpectEveryCopyRefuses)
// to refuse it with its message. Every failure is reported, none ends the
// caller's loop.
inline void ExpectFieldDamageRefused(const std::string& pristine, const std::string& image,
                                     const FieldDamage& kind, uint32_t statBytes) {
  SCOPED_TRACE(kind.what);
  if (fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode != 0) {
    ADD_FAILURE() << "cannot copy " << pristine;
    return;
  }
  fstest::RunResult found = fstest::Run(
      "python3 '" + TestSupport::SourcePath("tests/fs/reiserfs/reiserfs_leaf_items.py") +
      "' find '" + image + "' '" + kind.path + "'");
  const std::string field = kind.entry ? "entry_at" : "sd_at";
  if (found.exitCode != 0 || found.keys[field].empty() ||
      found.keys["sd_bytes"] != std::to_string(statBytes)) {
    ADD_FAILURE() << "no item of the expected layout for " << kind.path << ": " << found.out;
    return;
  }
  std::string octal;
  for (unsigned char c : kind.bytes) {
    char code[8];
    std::snprintf(code, sizeof code, "\\%03o", c);
    octal += code;
  }
  const uint64_t at = std::stoull(found.keys[field]) + kind.at;
  EXPECT_EQ(fstest::Run("printf '" + octal + "' | dd of='" + image +
                        "' bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none")
                .exitCode,
            0);
  std::string fsck;
  EXPECT_FALSE(FsckClean(image, &fsck));
  EXPECT_NE(fsck.find(kind.fsck), std::string::npos) << fsck;
  fstest::ExpectEveryCopyRefuses(image, kind.message);
}

}  // namespace reiserfstest
