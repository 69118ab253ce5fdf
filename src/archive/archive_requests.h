// The IOCTL request records of archives, their file spaces and volume files.
// Each record starts with the code and lists its fields in the order the
// answering object reads and fills them; the caller owns the record.
#pragma once

#include <cstdint>

#include "file/file.h"

namespace backupmedia {

// "GFTM": the archive's time and identity.
struct ArchiveTimeRequest : IoctlRequest {
  uint64_t time = 0;  // out: modification time of a legacy archive's base-name volume, else 0
  uint64_t id = 0;    // out: the set id with 0x44686EB400000000 or-ed in
};

// "GVCN": the number of volumes.
struct VolumeCountRequest : IoctlRequest {
  uint32_t count = 0;  // out
};

// "GVIN": the volume that holds a position of the joined stream.
struct VolumeInfoRequest : IoctlRequest {
  uint64_t start = 0;    // out: start of the volume's data in the joined stream
  uint64_t length = 0;   // out: the volume's data bytes
  int64_t position = 0;  // in: negative means that `index` is used instead
  uint32_t index = 0;    // in and out: 0-based volume index; 0xFFFFFFFF the current position
};

// "GVBN": the range covered by the open volumes around the current position.
struct OpenVolumeRunRequest : IoctlRequest {
  uint64_t start = 0;   // out
  uint64_t length = 0;  // out
};

// "PRLD": opens every volume a range touches.
struct PreloadRequest : IoctlRequest {
  int64_t offset = 0;  // in
  int64_t length = 0;  // in
};

// "SPWD": credentials for a new path.
struct CredentialsRequest : IoctlRequest {
  const char16_t* userName = nullptr;  // may be null
  const char16_t* password = nullptr;  // may be null
  const char16_t* path = nullptr;
};

// "FREE": the free-space reserve of volumes written from now on.
struct FreeSpaceReserveRequest : IoctlRequest {
  int64_t reserve = 0;
};

// "SPLT": volume size and speed of volumes written from now on.
struct SplitRequest : IoctlRequest {
  uint8_t skipEject = 0;      // read by the archive writer
  int64_t maxVolumeSize = 0;  // read by the file space
  int64_t speed = 0;          // read by the file space
};

// "WPAD": pads the current volume as far as the medium wants.
struct PaddingRequest : IoctlRequest {
  uint64_t written = 0;  // out: padding bytes that reached the volume
  uint32_t unit = 0;     // out: set to 1
  uint8_t done = 0;      // out: set to 1
};

// "SDAT": marks a range of a file as data (here always 0, 0).
struct SparseDataRequest : IoctlRequest {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What a directory may answer to "NCDR": a maker of volume or cache files
// with an I/O alignment of its own.
class DirectoryFileFactory {
 public:
  virtual ~DirectoryFileFactory();
  // A new file open for reading and writing, owned by the caller; null on failure.
  virtual rio_file* CreateFile(const char16_t* name, uint32_t reserved1, uint32_t reserved2) = 0;
  // The alignment of I/O offsets, sizes and memory addresses (a power of two).
  virtual uint32_t BlockSize() = 0;
};

// "NCDR": asks a directory for its file factory.
struct FileFactoryRequest : IoctlRequest {
  DirectoryFileFactory* factory = nullptr;  // out: owned by the directory
};

// "LGNI": a directory's login information.
struct LoginInfoRequest : IoctlRequest {
  const char* scheme = nullptr;  // out
  uint64_t words[5] = {};
  uint32_t word = 0;
  char* buffer = nullptr;  // out: allocated by the directory with new[]; the caller deletes[] it
};

}  // namespace backupmedia
