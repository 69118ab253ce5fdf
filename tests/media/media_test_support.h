// Shared helpers of the media tests: memory sources, an output that keeps
// the first sectors of a session and counts the rest, and running programs.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "file/file.h"
#include "file/memory_file.h"
#include "support/source_paths.h"

namespace MediaTest {

// `n` bytes of a fixed pseudo-random sequence chosen by `seed`.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::unique_ptr<si_file> MemorySource(const std::string& bytes) {
  auto f = Common::CreateMemoryFile();
  uint64_t n = 0;
  f->Write(bytes.data(), bytes.size(), n);
  f->Seek(0);
  return f;
}

// A source of `size` zero bytes that holds nothing in memory.
class ZeroSource : public si_file {
 public:
  explicit ZeroSource(int64_t size) : size_(size) {}
  void Read(void* buffer, uint64_t n, uint64_t& count) override {
    count = std::min<uint64_t>(n, static_cast<uint64_t>(size_ - pos_));
    std::memset(buffer, 0, count);
    pos_ += static_cast<int64_t>(count);
  }
  void Rewind() override { pos_ = 0; }
  int64_t Size() override { return size_; }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// Keeps the first `keep` sectors written and counts every byte; with
// `stopAtLimit` it takes nothing beyond them (a full medium), which ends a
// session after its structures without streaming huge file data.
class CaptureOutput : public o_file {
 public:
  explicit CaptureOutput(size_t keepSectors = 4096, bool stopAtLimit = false)
      : keep_(keepSectors * 2048), stop_(stopAtLimit) {}
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (stop_ && bytes.size() + size > keep_) {
      count = 0;
      return;
    }
    if (bytes.size() < keep_)
      bytes.insert(bytes.end(), p, p + std::min<uint64_t>(size, keep_ - bytes.size()));
    total += size;
    count = size;
  }
  void Flush() override { ++flushes; }
  const uint8_t* Sector(uint32_t n) const { return bytes.data() + uint64_t{n} * 2048; }

  std::vector<uint8_t> bytes;
  uint64_t total = 0;
  int flushes = 0;

 private:
  size_t keep_;
  bool stop_;
};

// Runs a shell command line of fixed test text; returns its exit status and
// collects standard output.
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ov_media_test_XXXXXX";
    if (mkdtemp(pattern)) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) Shell("rm -rf '" + path + "'");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

inline std::string MediaImg() {
  return TestSupport::BinaryPath("ov_mediaimg");
}

}  // namespace MediaTest
