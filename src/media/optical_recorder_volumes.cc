// The volume files of the optical recorder's space, its answers about the
// medium, the output side that feeds the recording program and the
// read-back side that reads the recorded disc.
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "file/file_error.h"
#include "media/optical_recorder_space.h"

namespace backupmedia {

namespace {

constexpr uint64_t kSector = 2048;
constexpr uint32_t kFifoPadding = 0x100000;

}  // namespace

// The file of the volume being burnt: the session image's special file. It
// belongs to the space's builder and only forwards to it, so that closing it
// leaves the builder alone.
class OpticalVolumeFile : public o_file {
 public:
  explicit OpticalVolumeFile(CDRArchiveWriter& space) : space_(space) {}

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    CDImageBuilderISO* b = space_.builder.get();
    if (b == nullptr) return SetFileError(kFileWriteError, OV_PLACE("Write"));
    b->Write(data, size, count);
    if (b->InError()) error = b->TakeError();
  }
  void Flush() override {
    if (InError()) return;
    CDImageBuilderISO* b = space_.builder.get();
    if (b == nullptr) return SetFileError(kFileWriteError, OV_PLACE("Flush"));
    b->Flush();
    if (b->InError()) error = b->TakeError();
  }

 private:
  CDRArchiveWriter& space_;
};

std::unique_ptr<o_file> CDRArchiveWriter::Create(const char16_t* name, int64_t minimumSize,
                                                 int64_t maximumSize) {
  if (state != CDRSessionState::kOpen) {
    SetFileError(kFileNotSupported, OV_PLACE("Create"));
    return nullptr;
  }
  const int64_t lo = std::max<int64_t>(minimumSize, 0);
  const int64_t room =
      static_cast<int64_t>(capacity - sessionStart) * static_cast<int64_t>(kSector);
  const int64_t hi = std::min(maximumSize, room);
  if (lo > hi) {
    SetFileError(kFileCreateError, OV_PLACE("Create"));
    return nullptr;
  }
  // A further volume on a disc that was just written goes after the
  // session the disc reports, never over it.
  if (burnt && !VerifyNextSession()) {
    SetFileError(kFileDiskFull, OV_PLACE("Create"));
    return nullptr;
  }
  if (isDvd && emulation != 0 && sessionStart == 0) {
    // An emulating DVD gets the tree as a session of its own first.
    if (!StartWriting()) return nullptr;
    Flush();
    if (InError()) return nullptr;
    if (!VerifyNextSession()) {
      SetFileError(kFileDiskFull, OV_PLACE("Create"));
      return nullptr;
    }
  }
  builder->AddSpecialFile(WString(name), lo, hi);
  if (builder->InError()) {
    error = builder->TakeError();
    return nullptr;
  }
  if (!StartWriting()) return nullptr;
  return std::make_unique<OpticalVolumeFile>(*this);
}

bool CDRArchiveWriter::CloseFile(std::unique_ptr<o_file> file) {
  file.reset();
  if (state == CDRSessionState::kBurning) {
    // The disc is checked before the next burn.
    Finish();
    state = CDRSessionState::kOpen;
  }
  return false;
}

void CDRArchiveWriter::Remove(const char16_t* name) {
  if (state != CDRSessionState::kOpen) {
    SetFileError(kFileNotSupported, OV_PLACE("Remove"));
    return;
  }
  builder->Remove(WString(name));
  error = builder->TakeError();
}

void CDRArchiveWriter::Rename(const char16_t* oldName, const char16_t* newName) {
  if (state == CDRSessionState::kClosed) {
    SetFileError(kFileNotSupported, OV_PLACE("Rename"));
    return;
  }
  builder->Rename(WString(oldName), WString(newName));
  error = builder->TakeError();
}

int64_t CDRArchiveWriter::MaxFileSize(const char16_t* name, bool exact) {
  if (state != CDRSessionState::kOpen) return kNoSizeLimit;
  if (!exact && isDvd) return kNoSizeLimit;
  uint32_t avail = (capacity - sessionStart) / 32 * 32;
  const bool firstEmulated = exact && isDvd && emulation != 0 && sessionStart == 0;
  // Sizing adds the volume and takes it out again: the tree is unchanged,
  // and so is whether a session is pending.
  const bool wasModified = builder->modified;
  builder->AddSpecialFile(WString(name), 0, int64_t{avail} * static_cast<int64_t>(kSector));
  const uint32_t used = builder->CountSessionSectors(!firstEmulated);
  builder->RemoveSpecialFile();
  builder->modified = wasModified;
  error = builder->TakeError();
  if (InError() || used >= avail) return 0;
  avail -= used;
  if (!firstEmulated) return int64_t{avail} * static_cast<int64_t>(kSector);
  const uint32_t track = builder->GetTrackSize(avail);
  if (track == 0) return 0;
  return int64_t{avail - track} * static_cast<int64_t>(kSector);
}

uint32_t CDRArchiveWriter::GetPaddingSize() {
  return fifoLow.exchange(false) ? kFifoPadding : 0;
}

uint32_t CDRArchiveWriter::GetTailPadding(uint32_t amount) {
  if (state != CDRSessionState::kBurning || builder == nullptr) return 0;
  return builder->GetSpecialFileRoom(amount);
}

bool CDRArchiveWriter::RenamesBeforeClose() {
  return state == CDRSessionState::kBurning && isDvd && emulation == 0;
}

bool CDRArchiveWriter::KeepsNumberedName() {
  if (state != CDRSessionState::kOpen) return false;
  return builder->InError() || !builder->modified;
}

void CDRArchiveWriter::IOCTL(IoctlRequest* request) {
  if (request != nullptr && request->code == IoctlCode::GTRI) {
    static_cast<DeviceRecordRequest*>(request)->device = &device;
    return;
  }
  file_object::IOCTL(request);
}

void CDRArchiveWriter::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (size == 0 || InError()) return;
  if (state != CDRSessionState::kBurning) {
    SetFileError(kFileNotSupported, OV_PLACE("Write"));
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(InputDescriptor(), p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetFileError(kFileWriteError, OV_PLACE("Write"));
      return;
    }
    done += static_cast<uint64_t>(n);
  }
  count = size;
}

void CDRArchiveWriter::Flush() {
  if (state == CDRSessionState::kOpen) return;
  if (state != CDRSessionState::kBurning) {
    SetFileError(kFileNotSupported, OV_PLACE("Flush"));
    return;
  }
  if (!Finish() && !InError()) SetFileError(kFileWriteError, OV_PLACE("Flush"));
  state = CDRSessionState::kOpen;
}

void CDRArchiveWriter::Truncate(int64_t) {
  SetFileError(kFileNotSupported, OV_PLACE("Truncate"));
}

void CDRArchiveWriter::Read(void* buffer, uint64_t size, uint64_t& count) {
  ReadMedium(buffer, size, count);
}

int64_t CDRArchiveWriter::Seek(int64_t position) {
  readPosition = static_cast<uint64_t>(position);
  return position;
}

int64_t CDRArchiveWriter::SeekRel(int64_t distance) {
  readPosition += static_cast<uint64_t>(distance);
  return static_cast<int64_t>(readPosition);
}

int64_t CDRArchiveWriter::SeekEnd(int64_t distance) {
  readPosition = static_cast<uint64_t>(readableSize + distance);
  return static_cast<int64_t>(readPosition);
}

}  // namespace backupmedia
