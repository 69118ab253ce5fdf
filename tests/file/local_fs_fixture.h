// Test support for the local file and directory tests: a fresh temporary
// directory per test, small file helpers, and running the system's own
// tools (stat, ls, lsattr, filefrag) to check answers against.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/posix_dir.h"
#include "support/shell.h"
#include "support/temp_dir.h"

class LocalFsTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = TestSupport::MakeTempDir("ov_localfs");
    ASSERT_FALSE(root.empty());
    dir = std::make_unique<posix_dir>(root);
  }
  void TearDown() override {
    dir.reset();
    Shell("chmod -R u+rwx '" + root + "' 2>/dev/null; chattr -R -i '" + root +
          "' 2>/dev/null; rm -rf '" + root + "'");
  }

  std::string Path(const std::string& name) const { return root + "/" + name; }

  void WriteFile(const std::string& name, const std::string& content) const {
    std::ofstream out(Path(name), std::ios::binary);
    out << content;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The shared tool runners (support/shell.h), by their short names.
  static std::string Shell(const std::string& command, int* status = nullptr) {
    return TestSupport::Shell(command, status);
  }
  static std::vector<std::string> Lines(const std::string& text) {
    return TestSupport::Lines(text);
  }

  std::string root;
  std::unique_ptr<posix_dir> dir;
};

// The errno recorded as the direct cause of an error, or 0.
inline int CauseErrno(const Common::Error& e) {
  Common::Error cause = e.Cause();
  if (cause.Code() != Common::kErrPosix || cause.Record() == nullptr) return 0;
  return static_cast<int>(cause.Record()->size);
}

// The narrow parameter `name` of the outermost record, or "".
inline std::string NarrowParam(const Common::Error& e, const char* name) {
  if (e.Record() == nullptr) return {};
  const char* value = e.Record()->NarrowParam(name);
  return value ? value : "";
}
