// Helpers of the ReiserFS tests: volumes made by mkreiserfs, the fixture
// writer of testing/reiserfs (files, pending journal transactions, damage,
// and an independent reader of file contents), reiserfsck's verdict and the
// check through a request.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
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

// A copy that keeps only the files a filter names (every bit set) writes
// nothing and leaves the volume as it was.
inline void ExpectFilteredCopyRefused(const std::string& image) {
  const std::string filter = image + ".flt", copy = image + ".new";
  fstest::Run("head -c 4096 /dev/zero | tr '\\0' '\\377' > '" + filter + "'; rm -f '" + copy + "'");
  const std::string before = fstest::Sha256(image, 0, fstest::FileBytes(image));
  fstest::RunResult filtered = fstest::FsProc("copy " + image + " " + copy + " --keep " + filter);
  EXPECT_NE(filtered.exitCode, 0) << filtered.out;
  EXPECT_NE(filtered.keys["result"], "0x0") << filtered.out;
  struct stat st {};
  EXPECT_NE(stat(copy.c_str(), &st), 0) << "the refused filtered copy left its destination";
  EXPECT_EQ(fstest::Sha256(image, 0, fstest::FileBytes(image)), before);
  fstest::Run("rm -f '" + filter + "'");
}

// The `width`-byte little-endian field at byte `at` of a file, read and
// written in place.
inline uint64_t ReadField(const std::string& path, uint64_t at, size_t width) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  uint8_t bytes[8] = {};
  in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(width));
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}
inline void WriteField(const std::string& path, uint64_t at, size_t width, uint64_t value) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  const std::string bytes = Le(value, width);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// Where a damaged field lies, as reiserfs_leaf_items.py finds it for a path:
// the object's stat data, the entry head naming it (the last one followed:
// "/d/sub/." is the entry "." of /d/sub), the stat data's item head, the
// leaf holding it, the pointer to that leaf in its parent, the key in the
// parent that leads to the leaf holding the entry head, or the superblock.
enum class Place { kStatData, kEntry, kItemHead, kLeaf, kPointer, kEntryKey, kSuperblock };

// One field changed: `bytes` at `at` bytes into `place` of `path`.
struct FieldDamage {
  const char* what;
  const char* path;
  Place place;
  uint32_t at;
  std::string bytes;
  const char* fsck;  // what reiserfsck says of it
  const char* message;
};

// Where the items of the paths rows name lie in an image, as
// reiserfs_leaf_items.py finds them: by path, its key=value lines.
using Places = std::map<std::string, std::map<std::string, std::string>>;

template <size_t N>
inline Places FindPlaces(const std::string& image, const FieldDamage (&kinds)[N]) {
  std::string paths;
  for (const FieldDamage& kind : kinds) paths += " '" + std::string(kind.path) + "'";
  fstest::RunResult found = fstest::Run(
      "python3 '" + TestSupport::SourcePath("tests/fs/reiserfs/reiserfs_leaf_items.py") +
      "' find '" + image + "'" + paths);
  EXPECT_EQ(found.exitCode, 0) << found.out;
  Places places;
  std::istringstream lines(found.out);
  std::string line, path;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (line.compare(0, equals, "path") == 0)
      path = line.substr(equals + 1);
    else
      places[path][line.substr(0, equals)] = line.substr(equals + 1);
  }
  return places;
}

// Copies `pristine` to `image`, applies `kind` with dd at its place in
// `places` (found in `pristine`) where the object has a stat data of
// `statBytes` bytes (the layout the row is written for), and expects
// reiserfsck to name it; false, with a failure, when the damage could not
// be made.
inline bool DamageField(const std::string& pristine, const std::string& image,
                        const FieldDamage& kind, uint32_t statBytes, const Places& places) {
  if (fstest::Run("cp --sparse=always '" + pristine + "' '" + image + "'").exitCode != 0) {
    ADD_FAILURE() << "cannot copy " << pristine;
    return false;
  }
  static const char* const kFields[] = {"sd_at",      "entry_at",     "item_at", "leaf_at",
                                        "pointer_at", "entry_key_at", nullptr};
  const char* field = kFields[static_cast<int>(kind.place)];
  const auto found = places.find(kind.path);
  std::map<std::string, std::string> keys;
  if (found != places.end()) keys = found->second;
  if ((field != nullptr && keys[field].empty()) ||
      (kind.place != Place::kEntry && keys["sd_bytes"] != std::to_string(statBytes))) {
    ADD_FAILURE() << "no item of the expected layout for " << kind.path;
    return false;
  }
  std::string octal;
  for (unsigned char c : kind.bytes) {
    char code[8];
    std::snprintf(code, sizeof code, "\\%03o", c);
    octal += code;
  }
  const uint64_t at = (field == nullptr ? 65536 : std::stoull(keys[field])) + uint64_t{kind.at};
  EXPECT_EQ(fstest::Run("printf '" + octal + "' | dd of='" + image +
                        "' bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none")
                .exitCode,
            0);
  std::string fsck;
  EXPECT_FALSE(FsckClean(image, &fsck));
  EXPECT_NE(fsck.find(kind.fsck), std::string::npos) << fsck;
  return true;
}

// DamageField, then every request that writes (ExpectEveryCopyRefuses) and
// a filtered copy refuse it with its message. Every failure is reported,
// none ends the caller's loop.
inline void ExpectFieldDamageRefused(const std::string& pristine, const std::string& image,
                                     const FieldDamage& kind, uint32_t statBytes,
                                     const Places& places) {
  SCOPED_TRACE(kind.what);
  if (!DamageField(pristine, image, kind, statBytes, places)) return;
  fstest::ExpectEveryCopyRefuses(image, kind.message);
  ExpectFilteredCopyRefused(image);
}

// DamageField, then the whole check (in this process) refuses it with its
// message: for damage whose refusal every request meets at the one check
// they all go through.
inline void ExpectFieldDamageChecked(const std::string& pristine, const std::string& image,
                                     const FieldDamage& kind, uint32_t statBytes,
                                     const Places& places) {
  SCOPED_TRACE(kind.what);
  if (!DamageField(pristine, image, kind, statBytes, places)) return;
  const Outcome checked = Check(image);
  EXPECT_TRUE(checked.error) << "the check passed it";
  if (checked.error) {
    EXPECT_EQ(fstest::Text(checked.error), kind.message);
  }
}

}  // namespace reiserfstest
