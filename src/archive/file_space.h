// ExtendedFileSpace: the place where an archive writer's volume files live,
// which also knows the medium (block size, free space, largest file,
// sessions, ejecting, padding). The writer creates, closes, removes and
// renames volumes only through it. ArchiveWriterOptions: the limits and
// behaviour a caller chooses for a new archive.
//
// Unlike file operations, a space's operations do not first look at its
// error slot: each runs and leaves its own outcome there, and the writer
// moves it out after the calls where it matters.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "common/wstring.h"
#include "file/file.h"

namespace backupmedia {

inline constexpr int64_t kNoSizeLimit = std::numeric_limits<int64_t>::max();

class ExtendedFileSpace : public virtual file_object {
 public:
  ~ExtendedFileSpace() override;

  // Before a volume is created. Default: nothing.
  virtual void OpenSession();
  // After a volume that did not fill the medium, and at the final flush.
  virtual void CloseSession();
  // Before a new volume when the previous one did not end exactly at the
  // maximum volume size. Default: succeeds (the slot is emptied).
  virtual void Eject();
  // At destruction when a session was opened.
  virtual void Dismount() = 0;
  // The file of the next volume, which needs at least `minimumSize` bytes
  // and may take at most `maximumSize`; null with the error stored.
  virtual std::unique_ptr<o_file> Create(const char16_t* name, int64_t minimumSize,
                                         int64_t maximumSize) = 0;
  // Closes and deletes a file made by Create; true when the volume ended
  // exactly at the space's maximum volume size.
  virtual bool CloseFile(std::unique_ptr<o_file> file) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
  // The unit volume sizes are aligned to.
  virtual uint32_t GetBlockSize() = 0;
  // The alignment of the writer's cache blocks. Default: 1.
  virtual uint32_t GetWriteGranularity();
  // Whether the medium can be padded ("WPAD"). Default: false.
  virtual bool CanPad();
  // Default: 0.
  virtual uint32_t GetPaddingSize();
  // Extra bytes a last volume of `amount` bytes needs at its end. Default: 0.
  virtual uint32_t GetTailPadding(uint32_t amount);
  // A set that ends with one volume gets its bare name while the volume is
  // still open (true) or after it is closed. Default: false.
  virtual bool RenamesBeforeClose();
  // The single volume keeps its numbered name. Default: false.
  virtual bool KeepsNumberedName();
  // Prepares a blank medium. Default: 0x4000E (kFileNotSupported).
  virtual void FormatDisk();
  // The largest size of the next volume; unbounded asks for no limit.
  // Default: kNoSizeLimit.
  virtual int64_t MaxFileSize(const char16_t* name, bool bounded);
  // Whether a failed write ends the archive. Default: true.
  virtual bool IsWriteErrorFinal();
  // "SPWD": credentials for a new location. Default: 0x4000E (kFileNotSupported).
  virtual void SetCredentials(IoctlRequest* request);
  // Moves to the directory of `path`, advancing it to its last component.
  // Default: succeeds (the slot is emptied).
  virtual void OpenDirOfFile(const char16_t*& path);
  // The directory part of the current path. Default: empty.
  virtual WString GetDirectoryPrefix();
  // Positions and cuts the volume file Create returned last. Default: 0x4000E (kFileNotSupported).
  virtual void SeekFile(o_file* file, int64_t position);
  virtual void TruncateFile(o_file* file, int64_t length);
};

struct ArchiveWriterOptions {
  uint8_t firstVolumeInPlace = 0;    // no Eject before the first volume
  uint8_t directoryFileFactory = 0;  // ask each directory entered for a file factory ("NCDR")
  int64_t maxVolumeSize = kNoSizeLimit;
  int64_t speed = 0;  // speed code (speed_limiter.h)
  int64_t reserved1 = 0;
  int64_t freeSpaceReserve = 0;  // bytes that must stay free on the target; 0 none
  uint32_t reserved2 = 0;
};

}  // namespace backupmedia
