// Scratch directories for tests.
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace TestSupport {

std::string MakeTempDir(const std::string& tag) {
  std::error_code failed;
  const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
  // mkdtemp replaces the six X's in place, so this same string is the path returned.
  std::string pattern = (failed ? std::string("/tmp") : base.string()) + "/" + tag + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

TempDir::TempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}

TempDir::~TempDir() {
  // With an error code given, a removal that fails does not throw out of the destructor; an empty
  // path has nothing to remove.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace TestSupport
