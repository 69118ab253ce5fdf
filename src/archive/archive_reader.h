// The multi-volume archive reader: the joined stream of an archive's volume
// files as one random-access input file.
//
// OpenMultiFileArchive finds the first volume (under the base name, else
// under the name with number 1), then the last volume, whose trailer lists
// every volume with its data length, and checks the volumes at hand against
// that list. Reads open volume files when first needed and keep them open;
// a read that spans volumes is split at the volume boundaries. When a volume
// cannot be opened or read, the caller's callback (if any) is asked for it.
// Volume indices here are 0-based; volume numbers in names and headers
// 1-based.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "archive/archive_name_generator.h"
#include "archive/reader_file_space.h"
#include "archive/volume_format.h"
#include "archive/volume_request.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

class MultiFileArchiveReader : public ri_file,
                               private ArchiveNameGenerator,
                               protected virtual ArchiveBase {
  // A writer continuing this reader's set takes its names and volumes.
  friend class MultiFileArchiveWriter;

 public:
  // Reads the archive named `name` (its last component) in `space`. The
  // callback is taken over by the shared ArchiveBase when this reader is
  // the whole object; an object that contains a reader builds that base
  // itself. A failed allocation leaves 0x40006 (kFileNoMemory) in the reader.
  MultiFileArchiveReader(std::unique_ptr<ReaderFileSpace> space, const char16_t* name,
                         std::unique_ptr<VolumeRequestCallback> callback);
  ~MultiFileArchiveReader() override;

  // Fills buffer from the current position of the joined stream; at or
  // beyond its end, or at a negative position, nothing and no error.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // Finds the first and last volume and reads the volume list.
  virtual void InitArchive(bool searchLast);
  // The joined stream's size.
  int64_t Size() override;
  // Positioning; any value is kept, reads at negative positions give nothing.
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t delta) override;
  int64_t SeekEnd(int64_t delta) override;
  // "GFTM", "GVCN", "GVIN", "GVBN", "PRLD" and "DMNT" (archive_requests.h).
  void IOCTL(IoctlRequest* request) override;
  // Opens a volume file by name in the volume directory.
  virtual std::unique_ptr<ri_file> OpenVolumeFile(const char16_t* name);

 protected:
  struct VolumeInfo {
    TapeBackupVolumeHeader header;
    std::unique_ptr<ri_file> file;
    bool removable = false;  // not in a local or a storage directory
  };

  // Closes every volume file; the next read opens them again.
  void ReleaseAllVolumes();
  // Forgets the computed volume positions, for a volume list that a writer
  // sharing it may have changed.
  void ResetPositions();

  std::map<uint32_t, VolumeInfo> openVolumes;  // 0-based index -> volume at hand

 private:
  void FindInitialVolume();
  bool OpenInitialVolume(const char16_t* name);
  VolumeInfo* OpenVolume(uint32_t index);
  bool OpenAndCheckLastVolume(uint32_t index, std::vector<VolumeTrailerEntry>* found);
  void FindLastVolume();
  void CheckVolumeIDs();
  bool CalculateVolumesPositions();
  uint32_t FindVolumeIndex(uint64_t position) const;
  uint64_t DoRead(uint32_t index, uint64_t position, uint64_t size, uint8_t* buffer);
  void ReleaseVolume(uint32_t index);
  void ReleaseRemovableVolumes();
  bool VolumeOpenErrorCallback(uint32_t index);
  bool IsOpen(uint32_t index) const { return openVolumes.count(index) != 0; }
  // Reads [position, position + size) of the stream, within its size.
  uint64_t ReadRange(uint8_t* buffer, uint64_t size);
  void InitLegacyArchive(uint32_t firstNumber);

  std::unique_ptr<ReaderFileSpace> space_;
  int64_t position_ = 0;       // current position in the joined stream
  uint64_t readEnd_ = 0;       // stream position after the last volume read; 0 after a release
  uint32_t knownVolumes_ = 0;  // volumes whose start positions are computed
  uint32_t readCount_ = 0;     // volume reads that returned at least one byte
  std::vector<uint64_t> volumeStarts_;  // start of each volume's data, then the stream size
  uint64_t baseModificationTime_ = 0;   // legacy 0x8F5C36C6 archives only
  uint32_t archiveMagic_ = 0;           // the magic of the first volume found
};

// Opens the archive `name` (which may have a relative directory part) in
// `directory` for reading. `searchLast` true searches forward from the first
// volume found for the last one; false requires the first volume found to
// carry the trailer. `speed` is a speed code (speed_limiter.h; 0 no limit).
// Null with the reason in `error` on failure; the callback is then deleted.
std::unique_ptr<ri_file> OpenMultiFileArchive(i_dir* directory, const char16_t* name,
                                              std::unique_ptr<VolumeRequestCallback> callback,
                                              Common::Error& error, bool searchLast, int64_t speed);

}  // namespace backupmedia
