// The only door into the processors: one request detects or loads a source
// volume, runs the operations its flags ask for in a fixed order, and
// creates, places, formats and fills a destination. Execute throws; the entry
// points return the error instead.
#pragma once

#include <cstdint>

#include "fs/framework/backup_file_info.h"
#include "fs/framework/bitmap.h"
#include "fs/framework/number_array.h"
#include "fs/framework/partition_information.h"

namespace resizer {

enum RequestFlags : uint32_t {
  kCheckMode = 0x3,
  kDetectSource = 0x8,
  kReadSourceStructures = 0x10,
  kUseSnapshot = 0x20,
  kLoadSource = 0x40,
  kSetLabel = 0x80,
  kCreateDestination = 0x100,
  kFormatDestination = 0x200,
  kCopyToDestination = 0x400,
  kFixSourceAfterRestore = 0x800,
  kGetUsedBitmap = 0x1000,
  kIncrementalHash = 0x2000,
  kListFiles = 0x4000,
  kApplyFileFilter = 0x8000,
  kMakeReplayDisk = 0x10000,
  kSaveSourceInfo = 0x20000,
};

struct ExecuteRequest {
  uint32_t flags = 0;
  TargetParameters* target = nullptr;
  PartitionInformation* source = nullptr;
  PartitionInformation* output = nullptr;
  bool* sourceModified = nullptr;
  NumberArray* metadata = nullptr;
  Bitmap* bitmap = nullptr;
  void* hashArgs[3] = {};
  void* fsBitmapsArgs[2] = {};
  FileFilterCallback* listingSink = nullptr;
  Bitmap* filterBitmap = nullptr;
  bool excludePagefiles = false;
  int32_t listingTag = 0;
  int32_t hashMode = 0;
  Fdisk::JournalReplayDisk** replayDisk = nullptr;
  int32_t progressFirst = 0;
  int32_t progressLast = 1000;
};

// Runs one request; throws on failure.
void Execute(ExecuteRequest& request);
// Runs `request` under the subsystem's new-handler and returns its error.
Common::Error RunRequest(ExecuteRequest& request);
Common::Error RunRequest(uint32_t flags, TargetParameters* target, PartitionInformation* source,
                         PartitionInformation* output, bool* sourceModified);
// A request on one volume whose description is replaced by what the request
// found (left untouched when it was cancelled).
Common::Error ExecuteOnPartition(uint32_t flags, PartitionInformation& volume);
// Detection with the description saved: `volume.type` names the file system
// found, or the type that refused it.
Common::Error DetectFileSystem(PartitionInformation& volume);

}  // namespace resizer
