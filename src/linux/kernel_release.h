// The running kernel's release and the one version test the disk support
// makes of it.
#pragma once

#include <string>

namespace LinuxEx {

// The release text of uname; empty when uname fails.
std::string RunningKernelRelease();

// True for releases numbered 2.6 and later, read as numbers ("2.6.32",
// "3.10", "4.19", "6.1.0-13-amd64"); false for older ones and for a text that
// does not begin with a number and a dot.
bool IsKernel26OrLater(const std::string& release);

}  // namespace LinuxEx
