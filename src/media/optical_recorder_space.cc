// Opening, burning and checking sessions on the disc of an optical recorder.
#include "media/optical_recorder_space.h"

#include "file/file_error.h"

namespace backupmedia {

namespace {

constexpr uint32_t kSessionMinimum = 608;  // the smallest room a session needs
constexpr uint32_t kEmulatedProbeBytes = 0x10000;
constexpr uint32_t kSlowDriveMs = 60000;

bool Fits(uint64_t start, uint32_t capacity) {
  return start + kSessionMinimum <= capacity;
}

}  // namespace

CDRArchiveWriter::CDRArchiveWriter(const MediaDeviceInfo& record, const RecorderSetup& setup)
    : CDRWriter(record, setup) {}

CDRArchiveWriter::~CDRArchiveWriter() {
  // The runner thread scans through this object: end it while it is whole.
  Finish();
  builder.reset();
}

void CDRArchiveWriter::OpenSession() {
  DoOpenSession(false);
}

void CDRArchiveWriter::FormatDisk() {
  DoOpenSession(true);
}

void CDRArchiveWriter::DoOpenSession(bool blank) {
  if (state == CDRSessionState::kOpen) {
    error = Common::NoError();
    return;
  }
  builder.reset();
  state = CDRSessionState::kClosed;
  const bool discard = blank;
  uint32_t previousStart = 0;
  uint32_t lastRecorded = 0;
  recorderClaimed = DismountMedium();
  if (!recorderClaimed) return OpenFailed(Common::Error());
  capacity = ReadAtip();
  if (capacity == kAtipDvd) {
    uint32_t dvdCapacity = 0;
    if (!ProbeDvd(previousStart, lastRecorded, sessionStart, dvdCapacity, emulation, blank))
      return OpenFailed(Common::Error());
    capacity = dvdCapacity;
    isDvd = true;
    if (emulation == 2 && !blank) {
      readPosition = 0;
      readableSize = kEmulatedProbeBytes;
      Common::Error e = CDImageBuilderISO::GetEmulatedSessionSize(*this, sessionStart);
      if (e) return OpenFailed(e);
    }
  } else {
    if (capacity < kSessionMinimum || !ProbeCdSession(blank, discard, previousStart))
      return OpenFailed(Common::Error());
    isDvd = false;
  }
  if (!Fits(sessionStart, capacity)) return OpenFailed(Common::Error());
  builder = std::make_unique<CDImageBuilderISO>(isDvd && emulation == 0, false);
  if (sessionStart != 0) {
    if (discard || sessionStart <= previousStart) return OpenFailed(Common::Error());
    // A recorder that does not report its last recorded sector still tells
    // where the next session goes: the previous session's volume ends before
    // it. Assuming a length of 256 sectors would refuse every
    // volume longer than that as lying beyond the disc.
    if (lastRecorded == 0) lastRecorded = sessionStart - 1;
    readPosition = uint64_t{previousStart} * 2048;
    readableSize = (int64_t{lastRecorded} + 1) * 2048;
    builder->LoadPreviousSession(this);
    if (builder->InError()) return OpenFailed(builder->TakeError());
  }
  error = Common::NoError();
  burnt = false;
  state = CDRSessionState::kOpen;
}

bool CDRArchiveWriter::ProbeCdSession(bool blank, bool discard, uint32_t& previousStart) {
  sessionStart = 0;
  if (blank) return BlankMedium();
  uint32_t lastTrackLba = 0;
  uint32_t leadOut = 0;
  if (!ReadToc(lastTrackLba, leadOut)) return false;
  if (leadOut == 0) return true;  // an empty disc
  if (discard || uint64_t{leadOut} + kSessionMinimum > capacity) return false;
  if (!ReadMultisessionInfo(previousStart, sessionStart)) return false;
  return previousStart == lastTrackLba && previousStart < sessionStart;
}

void CDRArchiveWriter::OpenFailed(const Common::Error& cause) {
  builder.reset();
  state = CDRSessionState::kClosed;
  if (ProgramError()) {
    // A missing recording program is named, not reported as a full disc.
    error = ProgramError();
    return;
  }
  SetFileError(recorderClaimed ? kFileDiskFull : kFileDeviceBusy, OV_PLACE("DoOpenSession"));
  if (cause) error.SetCause(cause);
}

bool CDRArchiveWriter::StartWriting() {
  const uint32_t trackSize = builder->GetTrackSize(capacity - sessionStart);
  burnFreeOn = false;
  fifoLow = false;
  const bool started =
      isDvd ? StartGrowisofsBurn(sessionStart, trackSize, emulation == 2) : StartBurn();
  if (!started) {
    const Common::Error missing = ProgramError();
    if (missing) {
      error = missing;
    } else {
      SetFileError(kFileWriteError, OV_PLACE("StartWriting"));
    }
    return false;
  }
  state = CDRSessionState::kBurning;
  burnt = true;
  error = Common::NoError();
  builder->BurnEx(static_cast<rio_file*>(this), sessionStart, capacity);
  if (builder->InError()) {
    error = builder->TakeError();
    Finish();
    state = CDRSessionState::kOpen;
    return false;
  }
  return true;
}

bool CDRArchiveWriter::VerifyNextSession() {
  const uint64_t end = uint64_t{sessionStart} + builder->sessionSectors;
  if (isDvd && emulation == 2) {
    if (end + kSessionMinimum > capacity) return false;
    sessionStart = static_cast<uint32_t>(end);
    burnt = false;
    return true;
  }
  uint32_t last = 0;
  uint32_t next = 0;
  // The drive's new capacity is taken only with a next session that fits
  // in it, so that the room left is never measured from a start beyond it.
  uint32_t reported = capacity;
  if (isDvd) {
    uint32_t lastRecorded = 0;
    uint32_t kind = 0;
    if (!ProbeDvd(last, lastRecorded, next, reported, kind, false)) return false;
    if (kind != emulation) return false;
    if (emulation != 1 && last != sessionStart) return false;
  } else {
    if (!ReadMultisessionInfo(last, next) || last != sessionStart) return false;
  }
  if (next < end || !Fits(next, reported)) return false;
  capacity = reported;
  sessionStart = next;
  burnt = false;
  return true;
}

void CDRArchiveWriter::CloseSession() {
  if (state != CDRSessionState::kOpen) {
    SetFileError(kFileNotSupported, OV_PLACE("CloseSession"));
    return;
  }
  if (builder->InError() || !builder->modified) {
    error = builder->TakeError();
    return;
  }
  if (emulation == 1 && device.vendor == "HL-DT-ST") setup.sleeper->Sleep(kSlowDriveMs);
  // The disc is asked only after a burn of ours; a session opened from the
  // disc's own answers starts where it said.
  if (burnt && !VerifyNextSession()) {
    SetFileError(kFileWriteError, OV_PLACE("CloseSession"));
    return;
  }
  if (StartWriting()) Flush();
}

void CDRArchiveWriter::Dismount() {
  Finish();
  builder.reset();
  state = CDRSessionState::kClosed;
}

void CDRArchiveWriter::Eject() {
  Dismount();
  EjectMedium();
  error = Common::NoError();
}

void CDRArchiveWriter::ReadOutput() {
  BurnOutputScanner scanner;
  for (;;) {
    const bool more = ReadSome();
    scanner.burnFreeOn = burnFreeOn;
    scanner.fifoLow = fifoLow;
    cursor += scanner.Scan(Output(), !more);
    burnFreeOn = scanner.burnFreeOn;
    fifoLow = scanner.fifoLow;
    if (!more) return;
  }
}

std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const MediaDeviceInfo& device) {
  return CreateCDRArchiveWriter(device, RecorderSetup());
}

std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const MediaDeviceInfo& device,
                                                         const RecorderSetup& setup) {
  return std::make_unique<CDRArchiveWriter>(device, setup);
}

}  // namespace backupmedia
