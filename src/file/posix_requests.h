// The request layouts of the IOCTL codes that local files and directories
// answer. Each record starts with the code and lists its fields in the order
// the answering object reads and fills them; the caller owns the record.
#pragma once

#include <cstdint>

#include "file/file_object.h"

// "GSEC": the 512-byte device sector under the file's current position.
struct DeviceSectorRequest : IoctlRequest {
  uint64_t sector = 0;        // out: device sector; all ones inside a hole
  uint64_t sectors_left = 0;  // out: sectors from it to the end of its block
  uint8_t reserved = 0;       // out: set to 0
};

// "UIOC": a raw ioctl(2) on the file's descriptor.
struct UnixIoctlRequest : IoctlRequest {
  int32_t command = 0;       // in
  void* argument = nullptr;  // in
  int32_t result = 0;        // out: ioctl's result
  int32_t error_number = 0;  // out: errno when the result is not 0
};

// "GUFL" and "SUFL": the file's inode flags (the flags lsattr shows).
struct FileFlagsRequest : IoctlRequest {
  uint32_t flags = 0;  // out for "GUFL", in for "SUFL"
};

// "ALCM": the data extents (allocated ranges) of a byte range of the file.
struct AllocatedRangesRequest : IoctlRequest {
  int64_t start = 0;   // in
  int64_t length = 0;  // in; 0 or negative gives an empty list
  // out: new int64_t[1 + 2n]: n, then n pairs (offset, length). The caller
  // frees it with delete[]. Null when the request failed.
  int64_t* extents = nullptr;
};

// "SFTM": sets the open file's times (milliseconds since 1970).
struct FileTimesRequest : IoctlRequest {
  int64_t modification = 0;
  int64_t creation = 0;  // not used by local files
  int64_t access = 0;
};

// "STME": sets the times of a named entry of a directory.
struct EntryTimesRequest : IoctlRequest {
  const char16_t* name = nullptr;
  int64_t modification = 0;
  int64_t creation = 0;  // not used by local directories
  int64_t access = 0;
};

// "GSYP": where a directory lives: its device numbers and its path.
struct SystemPlaceRequest : IoctlRequest {
  uint64_t unused1 = 0;
  uint64_t unused2 = 0;
  const char16_t* path = nullptr;  // out: the directory's GetPath(), owned by it
  uint32_t major = 0;              // out: of the nearest existing ancestor's st_dev
  uint32_t minor = 0;
};
