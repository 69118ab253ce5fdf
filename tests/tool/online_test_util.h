// Test support for the transfer tool's stream layers: a random-access file
// over a byte string that records how it was used and can be made to fail,
// temporary directories, and the independent Python builder and checker
// of packed online streams (testing/online/packed_stream.py).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/file.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "support/read_to_end.h"
#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace online_test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spill(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The shared scratch directory (support/temp_dir.h), its path as a
// filesystem path.
class TempDir : public TestSupport::TempDir {
 public:
  TempDir() : TestSupport::TempDir("ov_tool_online") {}
  fs::path path() const { return fs::path(TestSupport::TempDir::path()); }
};

// Runs a shell line (support/shell.h); returns its exit status, and its
// standard output in `output` when given.
inline int RunCommand(const std::string& command, std::string* output = nullptr) {
  int status = -1;
  std::string text = TestSupport::Shell(command, &status);
  if (output != nullptr) *output = std::move(text);
  return status;
}

inline std::string PackedStreamScript() {
  return "python3 " + TestSupport::SourcePath("testing/online/packed_stream.py");
}

// The fixture streams of the builder, made once per test program; empty
// when the builder failed.
inline fs::path FixtureDir() {
  static TempDir dir;
  static const bool built = RunCommand(PackedStreamScript() + " build " + dir.path().string()) == 0;
  if (!built) ADD_FAILURE() << "the fixture builder failed";
  return dir.path();
}

// A fixture stream's file (NAME.bin) or part (NAME.image, ...).
inline std::string Fixture(const std::string& file) {
  return Slurp(FixtureDir() / file);
}

// A random-access input/output file over a byte string. Knobs make writes
// short or failing and reads failing; every IOCTL code and every write size
// is recorded.
class StringFile : public rio_file {
 public:
  StringFile() = default;
  explicit StringFile(std::string bytes) : content(std::move(bytes)) {}

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    ++reads;
    if (failReads) {
      SetFileError(kFileReadError, OV_PLACE("Read"));
      return;
    }
    if (position < 0 || position >= static_cast<int64_t>(content.size())) return;
    uint64_t n = std::min<uint64_t>(size, content.size() - static_cast<size_t>(position));
    memcpy(buffer, content.data() + position, n);
    position += static_cast<int64_t>(n);
    count = n;
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    writes.push_back(size);
    if (failWrites) {
      SetFileError(kFileWriteError, OV_PLACE("Write"));
      return;
    }
    uint64_t n = std::min<uint64_t>(size, writeLimit);
    if (halveNextWrites > 0 && n > 1) {
      --halveNextWrites;
      n /= 2;
    }
    writeLimit -= n;
    if (n == 0) return;
    if (static_cast<size_t>(position) + n > content.size()) content.resize(position + n);
    memcpy(content.data() + position, data, n);
    position += static_cast<int64_t>(n);
    count = n;
  }
  void Flush() override {
    if (InError()) return;
    ++flushes;
  }
  void Truncate(int64_t size) override {
    if (InError()) return;
    ++truncates;
    content.resize(static_cast<size_t>(size));
  }
  int64_t Seek(int64_t p) override {
    if (InError()) return 0;
    ++seeks;
    return position = p;
  }
  int64_t SeekRel(int64_t d) override {
    if (InError()) return 0;
    ++seeks;
    return position += d;
  }
  int64_t SeekEnd(int64_t d) override {
    if (InError()) return 0;
    ++seeks;
    return position = static_cast<int64_t>(content.size()) + d;
  }
  int64_t Size() override { return InError() ? 0 : static_cast<int64_t>(content.size()); }
  void IOCTL(IoctlRequest* request) override {
    if (InError()) return;
    ioctls.push_back(request->code);
    SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
  }
  void LockShared(int64_t, int64_t, bool) override { ++locks; }
  void LockExclusive(int64_t, int64_t, bool) override { ++locks; }
  void Unlock(int64_t, int64_t) override { ++locks; }

  std::string content;
  int64_t position = 0;
  uint64_t writeLimit = UINT64_MAX;  // bytes accepted in all, then short writes
  int halveNextWrites = 0;           // so many writes take half their bytes
  bool failReads = false;
  bool failWrites = false;
  int reads = 0, seeks = 0, flushes = 0, truncates = 0, locks = 0;
  std::vector<uint64_t> writes;
  std::vector<uint64_t> ioctls;
};

// The bytes as a memory file, positioned at 0.
inline std::unique_ptr<ri_file> InMemory(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  Write(*file, bytes.data(), bytes.size());
  file->Seek(0);
  EXPECT_FALSE(file->InError());
  return file;
}

// Reads to the end in pieces of `piece` bytes; the file's error goes to `error`.
inline std::string ReadAll(i_file& file, Common::Error* error = nullptr, size_t piece = 4096) {
  std::string out = TestSupport::ReadToEnd(file, piece);
  Common::Error taken = file.TakeError();
  if (error != nullptr) *error = taken;
  return out;
}

}  // namespace online_test
