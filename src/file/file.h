// The file interfaces: the abstract classes through which the program reads
// and writes data (local files, memory files, remote files, zip entries,
// archives, hashing streams and every wrapper around them).
//
// Each names one ability: input (i_file), output (o_file), a known size
// (sized_file), random access (raccess_file), and their combinations. All of
// them report failures through the error slot of file_object; only
// pread_file::Pread returns its error. file_object, sized_file and
// raccess_file are virtual bases, so one object has one of each.
//
// Buffer sizes and transfer counts are unsigned 64-bit byte counts;
// positions, distances and sizes of files are signed 64-bit.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "file/file_object.h"

class o_file : public virtual file_object {
 public:
  // Writes `size` bytes at the current position; `count` is set to 0 first.
  // A full medium may show as a short count without a stored error.
  virtual void Write(const void* data, uint64_t size, uint64_t& count) = 0;
  // Pushes written data to the medium. Default: nothing.
  virtual void Flush() {}
  ~o_file() override;
};

class i_file : public virtual file_object {
 public:
  // Reads up to `size` bytes at the current position and advances it; `count`
  // is set to 0 first. A count below `size` without an error means the end.
  virtual void Read(void* buffer, uint64_t size, uint64_t& count) = 0;
  ~i_file() override;
};

class sized_file : public virtual file_object {
 public:
  // Back to offset 0.
  virtual void Rewind() = 0;
  // The size in bytes.
  virtual int64_t Size() = 0;
  ~sized_file() override;
};

class raccess_file : public virtual sized_file {
 public:
  // Seek to 0.
  void Rewind() override;
  // Remembers the position, takes the size from SeekEnd(0) and seeks back.
  int64_t Size() override;
  ~raccess_file() override;
  // Each returns the new position; a failure returns 0 and stores the error.
  virtual int64_t Seek(int64_t position) = 0;
  virtual int64_t SeekRel(int64_t distance) = 0;
  // Distance from the end; 0 means the end.
  virtual int64_t SeekEnd(int64_t distance) = 0;
  // Releases a byte-range lock. Default: 0x4000E (kFileNotSupported).
  virtual void Unlock(int64_t offset, int64_t length);
};

class si_file : public i_file, public virtual sized_file {
 public:
  ~si_file() override;
};

class ri_file : public si_file, public virtual raccess_file {
 public:
  ~ri_file() override;
  // Shared byte-range lock; with `wait` it blocks until granted, else it
  // fails at once when the range is locked. Default: 0x4000E (kFileNotSupported).
  virtual void LockShared(int64_t offset, int64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  ~ro_file() override;
  // Sets the file's size.
  virtual void Truncate(int64_t size) = 0;
  // Exclusive byte-range lock, as ri_file::LockShared. Default: 0x4000E (kFileNotSupported).
  virtual void LockExclusive(int64_t offset, int64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {
 public:
  ~rio_file() override;
};

// Positioned reads that several threads may run on one object at once.
// Objects offer it to holders of their other interfaces through IOCTL "PRED".
class pread_file {
 public:
  virtual ~pread_file();
  // Reads at `offset` without using or moving the current position and
  // without touching the error slot; `count` is set to 0 first and reading
  // goes on until `size` bytes or the end. Returns the no-error value on success.
  virtual Common::Error Pread(void* buffer, int64_t offset, uint64_t size, uint64_t& count) = 0;
};

// The identity of a directory entry; only the directory that made it compares it.
class file_identifier {
 public:
  virtual ~file_identifier();
  // A new identifier equal to this one, owned by the caller; null when memory runs out.
  virtual file_identifier* Clone() const = 0;
};

// "IOCTL" "PRED": asks a file for its positioned-read interface.
struct PreadRequest : IoctlRequest {
  pread_file* file = nullptr;  // out; owned by the answering file
};

// Exact read: reads `size` bytes; when the file stores no error but delivers
// fewer, stores 0x40002 (kFileEndOfFile) "The end of the file has been reached." in it.
// The caller tests the file's error slot afterwards.
void Read(i_file& file, void* buffer, uint64_t size);

// Exact write: as Read, with 0x40004 (kFileDiskFull) "The disk is full." for a short count.
void Write(o_file& file, const void* data, uint64_t size);
