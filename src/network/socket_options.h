// Socket options and the gathering of send and receive buffers, shared by
// the socket kinds.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace Network {

bool SetNoDelayOption(int descriptor, bool on);
bool SetKeepAliveOption(int descriptor);

// Fills `iov` with the non-empty buffers; returns how many. False in `ok`
// when the total length would overflow.
size_t GatherBuffers(iovec (&iov)[3], const void* b1, size_t len1, const void* b2, size_t len2,
                     const void* b3, size_t len3, size_t& total, bool& ok);

}  // namespace Network
