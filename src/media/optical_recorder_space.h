// The file space through which the archive writer puts its volumes on a CD
// or DVD in an optical recorder: each volume becomes one file in a new
// session of the disc. The space keeps an image of the disc's directory tree
// with the previous sessions loaded, adds the volume as the image's special
// file and streams the session image into cdrecord (CD) or growisofs (DVD)
// while the archive writer writes the volume's data.
//
// A volume is written in this order: Create starts the burn and returns the
// volume's file; the data is written to it and it is flushed (the rest of the
// session image follows, and the flush waits for the recording program and
// reports its failure); CloseFile ends the run. Before a further session is
// burnt on the same disc, the space checks where the last one ended.
//
// No platform directory reaches a disc mounted by the system here, so the
// space has no mode that writes volumes as plain files on a mounted disc.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "archive/file_space.h"
#include "media/cd_image_builder.h"
#include "media/recording_commands.h"

namespace backupmedia {

enum class CDRSessionState : uint32_t {
  kClosed = 0,   // no session; every volume operation is refused
  kOpen = 1,     // a builder holds the disc's tree; sessionStart is where the next session goes
  kBurning = 2,  // a recording program reads the session image from the pipe
};

// "GTRI": the address of the recorder's device record.
struct DeviceRecordRequest : IoctlRequest {
  const MediaDeviceInfo* device = nullptr;
};

class CDRArchiveWriter : public ExtendedFileSpace, public CDRWriter, private rio_file {
 public:
  CDRArchiveWriter(const MediaDeviceInfo& device, const RecorderSetup& setup);
  ~CDRArchiveWriter() override;

  // Reads the disc and opens a session on it; "The disk is full." when the
  // disc cannot take one, 0x40011 naming a recording program that is missing.
  void OpenSession() override;
  // Writes pending changes of the directory tree as a new session.
  void CloseSession() override;
  // Dismount, then the recorder ejects the disc.
  void Eject() override;
  // Ends a running burn and drops the session.
  void Dismount() override;
  // Blanks the disc, then opens a session.
  void FormatDisk() override;

  std::unique_ptr<o_file> Create(const char16_t* name, int64_t minimumSize,
                                 int64_t maximumSize) override;
  bool CloseFile(std::unique_ptr<o_file> file) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  int64_t MaxFileSize(const char16_t* name, bool exact) override;

  uint32_t GetBlockSize() override { return 2048; }
  // 1 MiB once after cdrecord's fifo ran low with BURN-Free off, else 0.
  uint32_t GetPaddingSize() override;
  // While burning: the room the session keeps for the volume beyond `amount`
  // more bytes, which a last volume takes so that the disc closes cleanly.
  uint32_t GetTailPadding(uint32_t amount) override;
  // A sequential DVD names its volume before the session's closing
  // structures are written.
  bool RenamesBeforeClose() override;
  // A written session cannot rename its file: true while no change waits.
  bool KeepsNumberedName() override;
  void IOCTL(IoctlRequest* request) override;

  CDRSessionState State() const { return state; }
  uint32_t SessionStart() const { return sessionStart; }
  uint32_t Capacity() const { return capacity; }

 private:
  friend class OpticalVolumeFile;

  void DoOpenSession(bool blank);
  // Opens the session of a DVD (growisofs) or a CD (cdrecord); false when
  // the disc cannot take one.
  bool ProbeDvdSession(bool blank);
  bool ProbeCdSession(bool blank, bool discard, uint32_t& previousStart);
  void OpenFailed(const Common::Error& cause);
  bool StartWriting();
  bool VerifyNextSession();

  // The output side (the session image into the program) and the read-back
  // side (the disc through readcd).
  void ReadOutput() override;
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  void Flush() override;
  void Truncate(int64_t size) override;
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;
  void Rewind() override { Seek(0); }
  int64_t Size() override { return readableSize; }

  CDRSessionState state = CDRSessionState::kClosed;
  bool recorderClaimed = false;
  bool isDvd = false;
  uint32_t emulation = 0;  // 0 none, 1 pseudo-overwrite, 2 rewritable
  // Written by the burn-progress scanner on the runner thread.
  std::atomic<bool> burnFreeOn{false};
  std::atomic<bool> fifoLow{false};
  uint32_t capacity = 0;
  std::unique_ptr<CDImageBuilderISO> builder;
  uint32_t sessionStart = 0;
  // A session was burnt since sessionStart was last checked against the disc.
  bool burnt = false;
  int64_t readableSize = 0;
};

// The space for `device` with the shipped program's surroundings, or with
// `setup`.
std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const MediaDeviceInfo& device);
std::unique_ptr<CDRArchiveWriter> CreateCDRArchiveWriter(const MediaDeviceInfo& device,
                                                         const RecorderSetup& setup);

}  // namespace backupmedia
