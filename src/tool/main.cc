// ov_tool's entry point.
#include <cstdio>
#include <cstring>

#include "common/trace.h"
#include "tool/version.h"

int main(int argc, char** argv) {
  Common::SetTraceLevel(1);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", Tool::VersionLine());
    return 0;
  }
  std::fputs("Too few arguments.\n", stderr);
  return 9;
}
