// Messages of the processor error codes and the allocation-failure handler.
#include "fs/framework/fs_errors.h"

#include <string>

namespace resizer {

const char16_t* FsErrorMessage(Common::ErrorCode code) {
  switch (code) {
    case kErrNotEnoughMemory:
      return u"Not enough memory.";
    case kErrRead:
      return u"Read error.";
    case kErrWrite:
      return u"Write error.";
    case kErrInvalidFileSystem:
      return u"Invalid format.";
    case kErrInvalidPartitionSize:
      return u"Invalid partition size.";
    case kErrFormatImpossible:
      return u"Formatting is unavailable.";
    case kErrResizeImpossible:
      return u"Resizing is unavailable.";
    case kErrUnableToSetVolumeLabel:
      return u"Cannot set volume label.";
    case kErrUnsupportedFSVersion:
      return u"Unsupported file system version.";
    case kErrCorruptFAT:
      return u"FAT is corrupted.";
    case kErrCorruptDirectory:
      return u"Directory is corrupted.";
    case kErrInvalidFileSize:
      return u"Invalid file size.";
    case kErrUnsupportedFS:
      return u"Unsupported file system.";
    case kErrCorruptGroupDescriptor:
      return u"The group descriptor is corrupted.";
    case kErrCorruptInode:
      return u"I-node is corrupted.";
    case kErrInconsistentLinkCount:
      return u"Inconsistent link count.";
    case kErrInvalidBlockList:
      return u"Invalid block list.";
    case kErrCorruptBlockBitmap:
      return u"Block bitmap is corrupted.";
    case kErrCorruptInodeBitmap:
      return u"I-node bitmap is corrupted.";
    case kErrCorruptMFTBitmap:
      return u"MFT bitmap is corrupted.";
    case kErrCorruptFileRecord:
      return u"File record is corrupted.";
    case kErrInvalidFileReference:
      return u"Invalid file reference.";
    case kErrCorruptAttributeList:
      return u"Attribute list is corrupted.";
    case kErrCorruptRunList:
      return u"Run list is corrupted.";
    case kErrCorruptNode:
      return u"Node is corrupted.";
    case kErrUnfinishedTransactions:
      return u"Journal contains unfinished transactions.";
    case kErrSnapshot:
      return u"Failed to create volume snapshot.";
    case kErrCanceled:
      return u"Operation canceled by user.";
    case kErrBadBlocks:
      return u"A partition with bad blocks cannot be resized.";
    case kErrCorruptIndex:
      return u"Index is corrupted.";
    case kErrLimitOf32Bit:
      return u"File system is too large for 32-bit version.";
    case kErrSectorSizeMismatch:
      return u"Sector size mismatch.";
    default:
      return nullptr;
  }
}

void ThrowInternal(const char* text, const Common::ErrorPlace& place) {
  throw Common::Error(kErrInternal, text, place);
}

void ThrowStoppedAfterWriting(const Common::Error& cause, const char* operation,
                              const Common::ErrorPlace& place) {
  const std::string text = std::string("The ") + operation +
                           " stopped after writing had begun: the destination volume is "
                           "inconsistent.";
  Common::Error stopped(cause.Code(), text.c_str(), place);
  stopped.SetCause(cause);
  throw stopped;
}

void Handler() {
  throw NotEnoughMemory(OV_PLACE("Handler"));
}

}  // namespace resizer
