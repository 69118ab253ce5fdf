// Helpers of the file-system framework tests: a disk in memory, a scratch
// directory, and running ov_fsproc and peer tools with their output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "file/file_error.h"
#include "fs/framework/simple_disk.h"
#include "support/content_digest.h"
#include "support/source_paths.h"

namespace fstest {

// The error's message as narrow text (the messages are ASCII).
inline std::string Text(const Common::Error& e) {
  std::string s;
  for (char16_t c : e.Text()) s.push_back(static_cast<char>(c));
  return s;
}

// The Common::Error that `f` throws; empty when it throws none.
template <typename F>
Common::Error Catch(F f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e;
  }
  return {};
}

// A disk over a byte vector that counts its transfers.
class MemoryDisk : public Fdisk::SimpleDisk {
 public:
  MemoryDisk(int32_t sectorSize_, uint64_t sectors) : bytes(sectors * sectorSize_) {
    sectorSize = sectorSize_;
    size = sectors;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    const uint64_t ss = static_cast<uint64_t>(sectorSize);
    if (count > size || first > size - count)
      return MakeFileError(kFileEndOfFile, OV_PLACE("MemoryDisk::IoOp"));
    transfers.push_back({op, first, count});
    if (buffer == nullptr) return Common::NoError();
    if (op == kRead)
      std::memcpy(buffer, bytes.data() + first * ss, count * ss);
    else
      std::memcpy(bytes.data() + first * ss, buffer, count * ss);
    return Common::NoError();
  }
  struct Transfer {
    int32_t op;
    uint64_t first, count;
  };
  std::vector<uint8_t> bytes;
  std::vector<Transfer> transfers;
};

// A fresh directory under the build tree, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = TestSupport::BinaryPath("fs_scratch_XXXXXX");
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A shell line of a test's table in which IMG stands for an image: every
// IMG replaced by `image`, quoted.
inline std::string OnImage(std::string line, const std::string& image) {
  for (size_t at; (at = line.find("IMG")) != std::string::npos;)
    line.replace(at, 3, "'" + image + "'");
  return line;
}

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::map<std::string, std::string> keys;  // key=value lines of the output
};

// Runs a shell line (fixed text of the test, not outside input).
inline RunResult Run(const std::string& line) {
  RunResult r;
  FILE* p = popen((line + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(r.out);
  std::string l;
  while (std::getline(lines, l)) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos && r.keys.count(l.substr(0, eq)) == 0)
      r.keys[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return r;
}

// A 64 KiB tmpfs mounted on the folder `path` (made here) while the object
// lives, for outputs that must meet a full file system; Mounted() is false
// where this machine refuses the mount.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    Run("mkdir -p '" + path_ + "'");
    mounted_ = Run("mount -t tmpfs -o size=64k tmpfs '" + path_ + "'").exitCode == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) Run("umount '" + path_ + "'");
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

inline RunResult FsProc(const std::string& args) {
  return Run(std::string(OV_FSPROC) + " " + args);
}

// The SHA-256 of `bytes` bytes at `offset` of a file, as sha256sum gives it
// (holes are not read; see TestSupport::Sha256OfRange).
inline std::string Sha256(const std::string& path, uint64_t offset, uint64_t bytes) {
  return TestSupport::Sha256OfRange(path, offset, bytes);
}

// The size of a file in bytes; 0 when it cannot be found.
inline uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes `bytes` pseudo-random bytes (seeded) into a new file.
inline void WriteRandomFile(const std::string& path, uint64_t bytes, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::vector<uint8_t> block(65536);
  for (uint64_t done = 0; done < bytes; done += block.size()) {
    for (auto& b : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
  }
  std::fclose(f);
}

// The image a resize case starts from: `volume` itself, or a copy of it
// after `lead` bytes of a new image `placed`; then sized to `imageBytes`
// when that is not 0.
inline std::string PlaceVolume(const std::string& volume, uint64_t lead, uint64_t imageBytes,
                               const std::string& placed) {
  std::string image = volume;
  if (lead != 0) {
    image = placed;
    Run("truncate -s " + std::to_string(lead) + " '" + image + "' && cat '" + volume + "' >> '" +
        image + "'");
  }
  if (imageBytes != 0) Run("truncate -s " + std::to_string(imageBytes) + " '" + image + "'");
  return image;
}

// The volume `at` bytes into `image`: the image itself when `at` is 0, else
// a copy of the rest of the image in the new file `extracted`.
inline std::string VolumeAt(const std::string& image, uint64_t at, const std::string& extracted) {
  if (at == 0) return image;
  Run("dd if='" + image + "' of='" + extracted + "' bs=512 skip=" + std::to_string(at / 512) +
      " status=none");
  return extracted;
}

// Writes `bytes` over `path` at `offset` without truncating it.
inline void Patch(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The free-block count that partclone reports for the image (a reader
// written apart from both the file system's tools and ours); -1 without it.
inline long long PartcloneFreeBlocks(const std::string& tool, const std::string& image) {
  const std::string log = image + ".partclone.log";
  if (Run(tool + " -c -q -s '" + image + "' -O /dev/null -L '" + log + "'").exitCode != 0)
    return -1;
  const std::string text = Run("grep 'Free Space' '" + log + "'").out;
  const size_t eq = text.find("= ");
  return eq == std::string::npos ? -1 : std::stoll(text.substr(eq + 2));
}

inline bool HaveTool(const char* name) {
  return Run(std::string("command -v ") + name + " || test -x /usr/sbin/" + name + " && echo ok")
             .exitCode == 0;
}

}  // namespace fstest
