// The checkout's and the build tree's paths, given by the build to this
// file alone.
#include "support/source_paths.h"

namespace TestSupport {

const std::string& SourceDir() {
  static const std::string path = OV_SOURCE_DIR;
  return path;
}

const std::string& BinaryDir() {
  static const std::string path = OV_BINARY_DIR;
  return path;
}

std::string SourcePath(const std::string& relative) {
  return SourceDir() + "/" + relative;
}

std::string BinaryPath(const std::string& relative) {
  return BinaryDir() + "/" + relative;
}

}  // namespace TestSupport
