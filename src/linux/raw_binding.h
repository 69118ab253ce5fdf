// Raw character devices of old kernels: a block device node is bound to a
// free /dev/raw/rawN, which then gives unbuffered access to it. The bindings
// go through the raw control device, opened on first use and kept.
#pragma once

#include <cstdint>
#include <string>

namespace LinuxEx {

class DiskSupport;

constexpr unsigned long kRawSetBind = 0xAC00;
constexpr unsigned long kRawGetBind = 0xAC01;

// The kernel's raw_config_request.
struct RawConfigRequest {
  int raw_minor = 0;
  uint64_t block_major = 0;
  uint64_t block_minor = 0;
};

// Binds the block device at `path` to a free raw number (`preferred` first
// when not -1); on success `path` becomes the raw node's path and the number
// is returned, else -1.
int BindRawDevice(DiskSupport& support, std::string& path, int preferred);
// Releases a binding (-1 does nothing); a lower number becomes the next try.
void UnbindRawDevice(DiskSupport& support, int number);

}  // namespace LinuxEx
