// Where the checkout and the build tree are, for tests that run the tree's
// scripts or its built programs. Only source_paths.cc knows the two paths,
// so that every other test object is the same in any checkout and a fresh
// clone in another folder reuses them from the compiler cache.
#pragma once

#include <string>

namespace TestSupport {

// The top folder of the checkout, without a trailing slash.
const std::string& SourceDir();
// The top folder of the build tree, without a trailing slash.
const std::string& BinaryDir();
// `relative` (such as "testing/archive/volume_fixtures.py") in the checkout.
std::string SourcePath(const std::string& relative);
// `relative` (such as "ov_tool") in the build tree.
std::string BinaryPath(const std::string& relative);

}  // namespace TestSupport
