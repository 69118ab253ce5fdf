// Defaults of the file interfaces and the exact-transfer helpers.
#include "file/file.h"

// Gives the file interfaces their shared behaviour: size and rewind built on seeking, locks that
// report kFileNotSupported, and transfers that turn a short count into an error.
o_file::~o_file() = default;
i_file::~i_file() = default;
sized_file::~sized_file() = default;
raccess_file::~raccess_file() = default;
si_file::~si_file() = default;
ri_file::~ri_file() = default;
ro_file::~ro_file() = default;
rio_file::~rio_file() = default;
pread_file::~pread_file() = default;
file_identifier::~file_identifier() = default;

void raccess_file::Rewind() {
  Seek(0);
}

// At position 10 of a 100-byte file, SeekRel(0) yields 10, SeekEnd(0) yields 100, and Seek(10)
// restores the position.
int64_t raccess_file::Size() {
  int64_t position = SeekRel(0);
  int64_t size = SeekEnd(0);
  Seek(position);
  return size;
}

void raccess_file::Unlock(int64_t /*offset*/, int64_t /*length*/) {
  // An error already stored is kept, not overwritten.
  if (InError()) return;
  SetFileError(kFileNotSupported, OV_PLACE("Unlock"));
}

void ri_file::LockShared(int64_t /*offset*/, int64_t /*length*/, bool /*wait*/) {
  if (InError()) return;
  SetFileError(kFileNotSupported, OV_PLACE("LockShared"));
}

void ro_file::LockExclusive(int64_t /*offset*/, int64_t /*length*/, bool /*wait*/) {
  if (InError()) return;
  SetFileError(kFileNotSupported, OV_PLACE("LockExclusive"));
}

void Read(i_file& file, void* buffer, uint64_t size) {
  uint64_t count = 0;
  file.Read(buffer, size, count);
  // The file's own error wins over the short count. Asking for 16 bytes and getting 10 stores
  // kFileEndOfFile; asking for 0 succeeds.
  if (file.InError() || count == size) return;
  file.SetFileError(kFileEndOfFile, OV_PLACE("Read"));
}

void Write(o_file& file, const void* data, uint64_t size) {
  uint64_t count = 0;
  file.Write(data, size, count);
  if (file.InError() || count == size) return;
  file.SetFileError(kFileDiskFull, OV_PLACE("Write"));
}
