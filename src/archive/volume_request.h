// The volume-request protocol between archive readers and writers and their
// caller, and the state that readers and writers of one archive share.
//
// When a volume is needed, cannot be opened or read, is completed or was
// deleted, the archive fills the request record of the caller's callback
// object and calls Invoke; the callback answers in the same record (go on,
// cancel, format the medium, lift the quota) and may name a new path with
// credentials for it. Volume numbers here are 1-based.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/volume_format.h"
#include "common/error.h"
#include "common/wstring.h"

namespace backupmedia {

// `direction`.
enum : uint32_t {
  kVolumeRequestReading = 0,
  kVolumeRequestWriting = 1,
};

// `requestCode`.
enum : uint32_t {
  kVolumeRequestNone = 1,       // the reset value
  kVolumeRequestNeeded = 2,     // a volume is needed (writer) or cannot be opened or read (reader)
  kVolumeRequestCompleted = 3,  // a volume is completed
  kVolumeRequestDeleted = 7,    // a volume was deleted
};

// `answer`.
enum : uint32_t {
  kVolumeAnswerContinue = 0,
  kVolumeAnswerCancel = 1,
  kVolumeAnswerFormat = 2,
  kVolumeAnswerLiftQuota = 3,
};

struct VolumeRequest {
  uint32_t direction = kVolumeRequestReading;
  uint32_t requestCode = kVolumeRequestNone;
  Common::Error reason;  // why the request is made; on cancel, the error to report
  uint8_t newMedia = 0;  // the volume is wanted on new media
  uint32_t answer = kVolumeAnswerContinue;  // set by the callback
  uint64_t volumeOrdinal = 0;               // 1-based number of the volume concerned
  uint32_t readCount = 0;                   // the reader's volume reads so far
  uint32_t writeCount = 0;                  // the writer's flushes that wrote bytes
  uint32_t volumeId = 0;
  uint64_t archiveSetId = 0;
  uint64_t volumeBytes = 0;  // bytes of a completed volume, header included
  WString currentName;       // the name of the volume concerned
  WString directory;         // the writer's directory prefix; Reset keeps it
  WString volumeName;        // in: the volume's name; out: the same or a new path
  WString userName;          // out: credentials for a new path
  WString password;

  // Back to the reset values of every field but `directory`; the password's
  // storage is wiped before it is released.
  void Reset();
};

// The caller's callback object; the archive owns it.
class VolumeRequestCallback {
 public:
  VolumeRequestCallback() = default;
  VolumeRequestCallback(const VolumeRequestCallback&) = delete;
  VolumeRequestCallback& operator=(const VolumeRequestCallback&) = delete;
  virtual ~VolumeRequestCallback();
  // Answers `request`.
  virtual void Invoke() = 0;

  VolumeRequest request;
};

class CallbackHolder {
 public:
  explicit CallbackHolder(std::unique_ptr<VolumeRequestCallback> cb = nullptr)
      : callback(std::move(cb)) {}
  std::unique_ptr<VolumeRequestCallback> callback;  // may be null
};

// What the reader and writer halves of one archive share (one object in an
// appender, where it is a virtual base of both).
class ArchiveBase : public CallbackHolder {
 public:
  explicit ArchiveBase(std::unique_ptr<VolumeRequestCallback> cb = nullptr)
      : CallbackHolder(std::move(cb)) {}
  std::vector<VolumeTrailerEntry> entries;  // one per volume, volume 1 first
  uint64_t archiveSetId = 0;
};

}  // namespace backupmedia
