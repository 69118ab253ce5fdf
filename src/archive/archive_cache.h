// ArchiveCache: the write cache of an archive writer.
//
// It holds the stream bytes [base, base + bytes held) that are not yet on a
// volume (and, for the buffered writer, recently written ones too). They
// live in one memory window of a chunk plus 4,127 bytes; what does not fit
// is spilled to an unnamed temporary file, at extents taken from a free
// list. For each volume write it hands out contiguous memory with room for
// the volume header in front. In the usual case (everything written out
// each time the window fills) the temporary file is never made.
//
// Invariant: every byte of [stored mark, end) is in the window, and the
// window then reaches the end; every byte of [base, stored mark) is in the
// temporary file (the window may hold copies of some of them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "file/dir.h"
#include "file/file.h"

namespace backupmedia {

class DirectoryFileFactory;

class ArchiveCache {
 public:
  // The largest header room GetFlushBuffer is asked for, and the largest
  // buffer alignment kept without moving bytes; the window has room for
  // one chunk plus both (0x101F bytes).
  static constexpr uint32_t kMaxHeadroom = 32;
  static constexpr uint32_t kWindowSlack = 0x101F;

  // A cache whose window has room for `requestedSize` bytes (a chunk plus
  // kWindowSlack). Spilled bytes go to `temporaryDir`, or, when that is
  // null, to the system's temporary directory.
  explicit ArchiveCache(uint64_t requestedSize, std::unique_ptr<rio_dir> temporaryDir = nullptr);
  ~ArchiveCache();
  ArchiveCache(const ArchiveCache&) = delete;
  ArchiveCache& operator=(const ArchiveCache&) = delete;

  // Add n bytes at the end; false when no room could be made.
  bool Append(const void* data, uint64_t n);
  bool AppendZeros(uint64_t n);

  // A pointer p with the cached byte at `position` at p + headroom and the
  // `length` bytes from there contiguous; p is a multiple of `alignment`.
  // The headroom bytes are the caller's to fill. Null when the range is not
  // held or the temporary file fails.
  uint8_t* GetFlushBuffer(uint64_t position, uint64_t length, uint32_t headroom,
                          uint32_t alignment);

  // Drops n bytes from the front (they went to a volume).
  void Release(uint64_t n);
  // Drops n bytes from the end.
  void CutTail(uint64_t n);
  // Moves an empty cache forward by n positions.
  void Skip(uint64_t n);

  // Passes the request to the temporary directory and returns its answer
  // (moved out of it); 0x4000E (kFileNotSupported) without a temporary directory.
  Common::Error IOCTL(IoctlRequest* request);

  uint64_t Base() const { return base_; }
  uint64_t BytesHeld() const { return held_; }
  uint64_t End() const { return base_ + held_; }

  // For tests: whether the temporary file exists, and its used size.
  bool HasTemporaryFile() const { return tempFile_ != nullptr; }
  uint64_t TemporaryFileEnd() const { return fileEnd_; }
  uint32_t Alignment() const { return alignment_; }

 private:
  struct Extent {
    uint64_t offset;  // in the temporary file
    uint64_t length;
  };

  uint8_t* AppendSpace(uint64_t n);
  uint64_t MaxPiece() const;
  void RestartWindow();
  uint64_t WindowEnd() const { return windowStart_ + windowLength_; }
  uint8_t* At(uint64_t position) {
    return buffer_.get() + windowOffset_ + (position - windowStart_);
  }
  bool SpillToFile(uint64_t target);
  bool SpillPartialBlock();
  bool ReadStored(uint64_t position, uint64_t length, uint8_t* out);
  Extent AllocateExtent(uint64_t n);
  void FreeExtent(uint64_t offset, uint64_t length);
  void RecordExtent(uint64_t position, uint64_t offset, uint64_t length);
  void FreeStoredBelow(uint64_t limit);
  void DropStoredFrom(uint64_t limit);
  bool EnsureTemporaryFile();
  bool WriteTemp(uint64_t offset, const uint8_t* data, uint64_t length);
  bool ReadTemp(uint64_t offset, uint8_t* data, uint64_t length);
  uint64_t AlignDown(uint64_t v) const { return v - v % alignment_; }
  uint64_t AlignUp(uint64_t v) const { return AlignDown(v + alignment_ - 1); }
  uint8_t* Bounce();

  uint32_t bufferSize_ = 0;
  uint32_t alignment_ = 1;  // of temporary-file I/O
  std::unique_ptr<rio_dir> tempDir_;
  DirectoryFileFactory* factory_ = nullptr;  // owned by tempDir_
  std::unique_ptr<rio_file> tempFile_;
  char16_t tempName_[32] = {};
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t restartOffset_ = 0;  // where an empty window starts, leaving header room
  uint64_t base_ = 0;
  uint64_t held_ = 0;
  uint64_t windowStart_ = 0;  // stream position of the window's first byte
  uint64_t storedMark_ = 0;
  uint64_t fileEnd_ = 0;
  uint32_t windowOffset_ = 0;
  uint32_t windowLength_ = 0;
  std::map<uint64_t, Extent> stored_;         // stream position -> where it is in the file
  std::map<uint64_t, uint64_t> free_;         // file offset -> length of a hole
  std::unique_ptr<uint8_t[]> bounceStorage_;  // aligned staging for alignment above 1
  uint8_t* bounce_ = nullptr;
  uint32_t bounceSize_ = 0;
};

}  // namespace backupmedia
