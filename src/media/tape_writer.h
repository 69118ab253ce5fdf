// The tape archive writer: one multi-volume backup archive written onto the
// tapes of one drive, one volume per tape.
//
// A volume on tape is, from the start of partition 0 and in blocks of one
// fixed size B: the 32-byte volume header, the data, and on the volume where
// the archive ends zero padding, one 12-byte trailer entry per volume (id,
// data bytes), the header with its bytes reversed, and a file mark. The
// padding makes the trailer end on a block boundary. A volume that the end
// of the tape cut off has no trailer; its entry goes into the last volume's.
//
// When a tape is full the writer finishes the volume and asks the caller's
// callback for the next tape. An inserted tape is read first: a blank tape
// is taken; a tape holding anything else (a foreign volume, unreadable or
// unknown data) is overwritten only when the operator agreed through the
// callback, and never without one; a tape holding a finished volume of this
// archive is refused.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/volume_format.h"
#include "archive/volume_request.h"
#include "common/error.h"
#include "common/media_device_info.h"
#include "file/file.h"
#include "media/tape_drive.h"

namespace backupmedia {

// Request types of the writer's operator requests (`requestCode`).
enum : uint32_t {
  kTapeRequestInteraction = 1,  // a write failed, or block 0 of a volume was written
  kTapeRequestNeedTape = 2,     // insert or change a tape, or decide on the inserted one
  kTapeRequestFinished = 3,     // a volume is finished
  kTapeRequestAccepted = 5,     // the inserted tape is taken
  kTapeRequestResumed = 6,      // writing goes on behind a finished archive
};

// Cache size and block size asked of the writer instead of the drive's
// limits: powers of two, the block at least 32 bytes, the cache at most
// 1 MiB and not smaller than the block.
struct TapeWriterLimits {
  uint32_t cacheSize = 0;
  uint32_t blockSize = 0;
};

// "GMHD": up to `length` bytes of the current volume header; `length`
// becomes min(length, 32).
struct TapeHeaderRequest : IoctlRequest {
  void* buffer = nullptr;
  uint32_t length = 0;
};

// "GMIO": values[0] the block after the last archive end's file mark (0
// when none), values[1] the block size in effect.
struct TapePositionRequest : IoctlRequest {
  uint32_t* values = nullptr;
};

// The writer for the drive of `record`, or null; `failure` then receives
// why (a drive without a tape gives 0x4000B kFileDriveNotReady). The
// callback is taken over. `limits` may be null. `io` must outlive the
// writer.
std::unique_ptr<rio_file> CreateTapeArchiveWriter(const MediaDeviceInfo& record,
                                                  std::unique_ptr<VolumeRequestCallback> callback,
                                                  bool firstVolumeInPlace,
                                                  const TapeWriterLimits* limits,
                                                  Common::Error* failure,
                                                  TapeDeviceIo& io = SystemTapeDeviceIo());

// Reads the volume header at the start of the first block of a tape (`size`
// bytes). A block whose size is not a power of two, or whose header does
// not check (an empty block included), gives 0x4000D (kFileCorrupted).
Common::Error ReadTapeVolumeHeader(const uint8_t* block, uint32_t size,
                                   TapeBackupVolumeHeader& header);

}  // namespace backupmedia
