// Scratch directories for tests: a fresh, unpredictably named directory
// under the system's temporary directory.
#pragma once

#include <string>

namespace TestSupport {

// Makes a new directory whose name starts with `tag`; its path, or "" when
// none could be made.
std::string MakeTempDir(const std::string& tag);

// A directory made by MakeTempDir, removed with its content by the
// destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "ov_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // "" when the directory could not be made.
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace TestSupport
