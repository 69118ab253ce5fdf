// Helpers of the exFAT tests: images made by mkfs.exfat, what dump.exfat
// reports of them, and patching bytes of an image.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fs/framework/fs_test_support.h"

namespace exfattest {

inline const char* kTools = "PATH=$PATH:/usr/sbin:/sbin; ";

// A new mkfs.exfat image of `bytes` bytes with extra mkfs options.
inline std::string MakeImage(const fstest::ScratchDir& dir, const std::string& name, uint64_t bytes,
                             const std::string& options = "") {
  const std::string path = dir.File(name);
  const fstest::RunResult r =
      fstest::Run(std::string(kTools) + "truncate -s " + std::to_string(bytes) + " '" + path +
                  "' && mkfs.exfat " + options + " '" + path + "' >/dev/null");
  return r.exitCode == 0 ? path : "";
}

// A number that dump.exfat prints after `key` ("Total Clusters:" ...).
inline uint64_t DumpValue(const std::string& path, const std::string& key) {
  const fstest::RunResult r = fstest::Run(std::string(kTools) + "dump.exfat '" + path + "'");
  const size_t at = r.out.find(key);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::strtoull(r.out.c_str() + at + key.size(), nullptr, 0);
}

inline bool FsckClean(const std::string& path) {
  return fstest::Run(std::string(kTools) + "fsck.exfat -n '" + path + "'").exitCode == 0;
}

// Runs `commands` (a shell line, fixed text of the test) with $M naming the
// volume in `image` mounted by the FUSE exFAT driver on a loop device; the
// skip reason when it cannot be mounted, "" when the commands ran (their
// failure is `*ok` false).
inline std::string WithDriverMount(const fstest::ScratchDir& dir, const std::string& image,
                                   const std::string& commands, bool* ok) {
  *ok = false;
  if (!fstest::HaveTool("mount.exfat-fuse")) return "exfat-fuse is not installed";
  const std::string m = dir.File("mnt");
  const fstest::RunResult r = fstest::Run(
      "mkdir -p '" + m + "' && L=$(losetup -f --show '" + image + "') || exit 90; " +
      "mount.exfat-fuse -o noatime $L '" + m + "' >/dev/null 2>&1 || { losetup -d $L; exit 91; }; " +
      "M='" + m + "'; ( " + commands + " ); rc=$?; umount '" + m + "'; losetup -d $L; exit $rc");
  if (r.exitCode == 90) return "no loop device can be attached here";
  if (r.exitCode == 91) return "the FUSE exFAT mount is refused here";
  *ok = r.exitCode == 0;
  return "";
}

// The md5 of every file below the mounted volume, one "sum  path" line each.
inline std::string DriverListing(const fstest::ScratchDir& dir, const std::string& image) {
  bool ok = false;
  const std::string list = dir.File("listing");
  if (!WithDriverMount(dir, image, "cd \"$M\" && find . -type f | sort | xargs -r md5sum > '" +
                                       list + "'", &ok).empty() || !ok)
    return "";
  return fstest::Run("cat '" + list + "'").out;
}

// The check calls `image` clean, its copy into a new image passes
// fsck.exfat, and its copy onto itself succeeds without changing it.
inline void ExpectAccepted(const std::string& image, const fstest::ScratchDir& dir) {
  EXPECT_EQ(fstest::FsProc("check " + image + " --full").keys["verdict"], "clean");
  const std::string dst = dir.File("accepted-copy.img");
  fstest::RunResult copy = fstest::FsProc("copy " + image + " " + dst);
  EXPECT_EQ(copy.keys["result"], "0x0") << copy.keys["message"];
  EXPECT_TRUE(FsckClean(dst));
  const uint64_t bytes = fstest::FileBytes(image);
  const std::string before = fstest::Sha256(image, 0, bytes);
  fstest::RunResult itself = fstest::FsProc("copy " + image + " " + image);
  EXPECT_EQ(itself.keys["result"], "0x0") << itself.keys["message"];
  EXPECT_EQ(fstest::Sha256(image, 0, bytes), before);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> bytes(n);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  bytes.resize(std::fread(bytes.data(), 1, n, f));
  std::fclose(f);
  return bytes;
}

inline void WriteBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& b) {
  if (b.empty()) return;
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
}

}  // namespace exfattest
