// The error classes of the file-system processors (module 7).
//
// Processors report every failure by throwing one of these. Each class has a
// fixed code and message so that callers can catch some by type (detection
// catches InvalidFileSystem and ErrorInSuperblock) and test others by code (a
// cancellation is recognised by 0x70022). Broken invariants are internal
// errors: code 0x70001 with a narrow text beginning "Internal error: ".
#pragma once

#include <cstdint>
#include <new>

#include "common/error.h"

namespace resizer {

enum FsErrorCode : Common::ErrorCode {
  kErrInternal = 0x70001,
  kErrNotEnoughMemory = 0x70002,
  kErrRead = 0x70003,
  kErrWrite = 0x70004,
  kErrInvalidFileSystem = 0x70005,
  kErrInvalidPartitionSize = 0x70006,
  kErrFormatImpossible = 0x70007,
  kErrResizeImpossible = 0x70008,
  kErrUnableToSetVolumeLabel = 0x70009,
  kErrUnsupportedFSVersion = 0x7000A,
  kErrCorruptFAT = 0x7000B,
  kErrCorruptDirectory = 0x7000E,
  kErrInvalidFileSize = 0x7000F,
  kErrUnsupportedFS = 0x70010,
  kErrCorruptGroupDescriptor = 0x70011,
  kErrCorruptInode = 0x70012,
  kErrInconsistentLinkCount = 0x70013,
  kErrInvalidBlockList = 0x70014,
  kErrCorruptBlockBitmap = 0x70016,
  kErrCorruptInodeBitmap = 0x70017,
  kErrCorruptMFTBitmap = 0x70018,
  kErrCorruptFileRecord = 0x70019,
  kErrInvalidFileReference = 0x7001A,
  kErrCorruptAttributeList = 0x7001B,
  kErrCorruptRunList = 0x7001C,
  kErrCorruptNode = 0x7001D,
  kErrUnfinishedTransactions = 0x7001E,
  kErrSnapshot = 0x70021,
  kErrCanceled = 0x70022,
  kErrBadBlocks = 0x70023,
  kErrCorruptIndex = 0x70025,
  kErrLimitOf32Bit = 0x70026,
  kErrSectorSizeMismatch = 0x7002D,
};

// The fixed message of a module-7 code; null for a number without a class.
const char16_t* FsErrorMessage(Common::ErrorCode code);

// An error class with a fixed code and message, built from the throw site.
template <Common::ErrorCode kCode>
class FsError : public Common::Error {
 public:
  explicit FsError(const Common::ErrorPlace& place)
      : Common::Error(kCode, Common::MessageText(FsErrorMessage(kCode)), place) {}
  // The same code with a text that says more than the fixed message (what
  // a refused plan lacks), still caught by type.
  FsError(const char* text, const Common::ErrorPlace& place) : Common::Error(kCode, text, place) {}
};

class NotEnoughMemory : public FsError<kErrNotEnoughMemory> {
  using FsError::FsError;
};
class ReadError : public FsError<kErrRead> {
  using FsError::FsError;
};
class WriteError : public FsError<kErrWrite> {
  using FsError::FsError;
};
class InvalidFileSystem : public FsError<kErrInvalidFileSystem> {
  using FsError::FsError;
};
class InvalidPartitionSize : public FsError<kErrInvalidPartitionSize> {
  using FsError::FsError;
};
class FormatImpossible : public FsError<kErrFormatImpossible> {
  using FsError::FsError;
};
class ResizeImpossible : public FsError<kErrResizeImpossible> {
  using FsError::FsError;
};
class ResizeRequired : public ResizeImpossible {
  using ResizeImpossible::ResizeImpossible;
};
class UnableToSetVolumeLabel : public FsError<kErrUnableToSetVolumeLabel> {
  using FsError::FsError;
};
class UnsupportedFSVersion : public FsError<kErrUnsupportedFSVersion> {
  using FsError::FsError;
};
class CorruptFAT : public FsError<kErrCorruptFAT> {
  using FsError::FsError;
};
class CorruptDirectory : public FsError<kErrCorruptDirectory> {
  using FsError::FsError;
};
class InvalidFileSize : public FsError<kErrInvalidFileSize> {
  using FsError::FsError;
};
class UnsupportedFS : public FsError<kErrUnsupportedFS> {
  using FsError::FsError;
};
class CorruptGroupDescriptor : public FsError<kErrCorruptGroupDescriptor> {
  using FsError::FsError;
};
class CorruptInode : public FsError<kErrCorruptInode> {
  using FsError::FsError;
};
class InconsistentLinkCount : public FsError<kErrInconsistentLinkCount> {
  using FsError::FsError;
};
class InvalidBlockList : public FsError<kErrInvalidBlockList> {
  using FsError::FsError;
};
class CorruptBlockBitmap : public FsError<kErrCorruptBlockBitmap> {
  using FsError::FsError;
};
class CorruptInodeBitmap : public FsError<kErrCorruptInodeBitmap> {
  using FsError::FsError;
};
class CorruptMFTBitmap : public FsError<kErrCorruptMFTBitmap> {
  using FsError::FsError;
};
class CorruptFileRecord : public FsError<kErrCorruptFileRecord> {
  using FsError::FsError;
};
class InvalidFileReference : public FsError<kErrInvalidFileReference> {
  using FsError::FsError;
};
class CorruptAttributeList : public FsError<kErrCorruptAttributeList> {
  using FsError::FsError;
};
class CorruptRunList : public FsError<kErrCorruptRunList> {
  using FsError::FsError;
};
class CorruptNode : public FsError<kErrCorruptNode> {
  using FsError::FsError;
};
class UnfinishedTransactions : public FsError<kErrUnfinishedTransactions> {
  using FsError::FsError;
};
class SnapshotError : public FsError<kErrSnapshot> {
  using FsError::FsError;
};
class Canceled : public FsError<kErrCanceled> {
  using FsError::FsError;
};
class BadBlocks : public FsError<kErrBadBlocks> {
  using FsError::FsError;
};
class CorruptIndex : public FsError<kErrCorruptIndex> {
  using FsError::FsError;
};
class LimitOf32Bit : public FsError<kErrLimitOf32Bit> {
  using FsError::FsError;
};
class SectorSizeMismatch : public FsError<kErrSectorSizeMismatch> {
  using FsError::FsError;
};

// The superblock failure that ends detection instead of letting it try the
// next type. `code` is 0x70006, 0x7000A or 0x70026; `type` is stamped with
// the raising processor's type by the framework.
class ErrorInSuperblock : public Common::Error {
 public:
  ErrorInSuperblock(Common::ErrorCode code, const Common::ErrorPlace& place)
      : Common::Error(code, Common::MessageText(FsErrorMessage(code)), place) {}
  // The same with a text that says what in particular is refused.
  ErrorInSuperblock(Common::ErrorCode code, const char* text, const Common::ErrorPlace& place)
      : Common::Error(code, text, place) {}
  int32_t type = 0;
};

// Throws an internal error (0x70001) with `text`, which begins "Internal error: ".
[[noreturn]] void ThrowInternal(const char* text, const Common::ErrorPlace& place);

// Throws `cause`'s code with "The <operation> stopped after writing had
// begun: the destination volume is inconsistent." and `cause` attached: a
// resize or copy that fails once part of the new layout is on the disk
// leaves a destination that must not be used.
[[noreturn]] void ThrowStoppedAfterWriting(const Common::Error& cause, const char* operation,
                                           const Common::ErrorPlace& place);

// The job queue's shutdown error, caught by type inside the queue.
class ShutdownInProgess : public Common::Error {
 public:
  explicit ShutdownInProgess(const Common::ErrorPlace& place)
      : Common::Error(kErrInternal, "Internal error: queue shutdown in progress", place) {}
};

// The new-handler of every request and worker: throws NotEnoughMemory. Also
// called directly when an aligned allocation or a reallocation fails.
[[noreturn]] void Handler();

// Installs Handler as the process's new-handler for its lifetime and puts
// back what it found; guards nest.
class NewHandlerGuard {
 public:
  NewHandlerGuard() : previous_(std::set_new_handler(&HandlerThunk)) {}
  ~NewHandlerGuard() { std::set_new_handler(previous_); }
  NewHandlerGuard(const NewHandlerGuard&) = delete;
  NewHandlerGuard& operator=(const NewHandlerGuard&) = delete;

 private:
  static void HandlerThunk() { Handler(); }
  std::new_handler previous_;
};

// True when `error` is a cancellation (recognised by code, not by class).
inline bool IsCanceled(const Common::Error& error) {
  return error.Code() == kErrCanceled;
}

}  // namespace resizer
