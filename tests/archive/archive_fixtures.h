// Test support for the archive tests: the volume files built by
// testing/archive/volume_fixtures.py (once per test program), a scratch
// directory per test, and small helpers for files and error codes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/error.h"
#include "file/posix_dir.h"
#include "support/shell.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace archive_test {

namespace fs = std::filesystem;

inline std::string Script() {
  return TestSupport::SourcePath("testing/archive/volume_fixtures.py");
}

using TestSupport::Shell;

// The fixture tree, built once in the build tree and rebuilt when the
// script changes; test programs running side by side take a lock for it.
inline const fs::path& Fixtures() {
  static const fs::path root = []() -> fs::path {
    const fs::path base = fs::path(TestSupport::BinaryDir()) / "testing" / "archive_fixtures";
    fs::create_directories(base);
    const int lock = open((base / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return fs::path();
    std::error_code ignored;
    const auto stamp =
        std::to_string(fs::file_size(Script(), ignored)) + " " +
        std::to_string(fs::last_write_time(Script(), ignored).time_since_epoch().count());
    const fs::path tree = base / "tree";
    fs::path result = tree;
    std::ifstream in(base / ".stamp");
    std::string built;
    std::getline(in, built);
    if (built != stamp || !fs::exists(tree)) {
      fs::remove_all(tree);
      int status = 0;
      Shell("python3 " + Script() + " build '" + tree.string() + "'", &status);
      if (status == 0) {
        std::ofstream(base / ".stamp") << stamp << "\n";
      } else {
        result.clear();
      }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return result;
  }();
  return root;
}

inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline void WriteBytes(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Checks the current-format set `base` in `dir` with the independent
// reader; on success returns true and the joined data in `joined`.
inline bool CheckWithPython(const fs::path& dir, const std::string& base, std::string& joined,
                            std::string& report) {
  const fs::path out = dir / ".joined";
  int status = 0;
  report = Shell("python3 " + Script() + " check '" + dir.string() + "' '" + base + "' '" +
                     out.string() + "' 2>&1",
                 &status);
  joined = ReadBytes(out);
  fs::remove(out);
  return status == 0;
}

inline std::u16string Wide(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Pseudo-random test data; another seed gives other bytes.
inline std::string Data(uint64_t n, uint64_t seed = 1) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u + seed * 97) >> 13);
  return out;
}

inline std::string Narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// A scratch directory per test with a posix_dir on it.
class ScratchTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = TestSupport::MakeTempDir("ov_archive");
    ASSERT_FALSE(root.empty());
    dir = std::make_unique<posix_dir>(root.string());
  }
  void TearDown() override {
    dir.reset();
    fs::remove_all(root);
  }
  // Copies a fixture set directory into the scratch directory.
  void CopySet(const std::string& name) {
    fs::copy(Fixtures() / "sets" / name, root, fs::copy_options::recursive);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The archive `name` in the scratch directory read back by the archive
  // reader; a text saying what failed otherwise.
  std::string ReadBack(const std::string& name) {
    Common::Error error;
    auto reader =
        backupmedia::OpenMultiFileArchive(dir.get(), Wide(name).c_str(), nullptr, error, true, 0);
    if (reader == nullptr) return "open failed: " + std::to_string(error.Code());
    std::string out(static_cast<size_t>(reader->Size()), '\0');
    uint64_t count = 0;
    reader->Read(out.data(), out.size(), count);
    if (reader->InError() || count != out.size()) return "read failed";
    return out;
  }

  fs::path root;
  std::unique_ptr<posix_dir> dir;
};

}  // namespace archive_test
