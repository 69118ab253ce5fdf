// The multi-volume archive writer: one logical byte stream written as a set
// of numbered volume files on a file space.
//
// The caller writes sequentially (it may skip forward) and finishes with
// Flush, which writes the trailer into the last volume and completes the
// set. Every byte passes through the write cache, so that volumes receive
// large block-aligned writes with the header in front, the last volume can
// be sized exactly with its trailer, and a new volume starts when the
// current one is full. For an archive "backup.ybk" the volumes are
// "backup1.ybk", "backup2.ybk", ...; a set that ends with a single volume
// carries the bare name. A writer destroyed before its set is complete
// deletes the volumes it made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "archive/archive_cache.h"
#include "archive/archive_name_generator.h"
#include "archive/file_space.h"
#include "archive/volume_format.h"
#include "archive/volume_request.h"
#include "file/file.h"

namespace backupmedia {

class MultiFileArchiveReader;

// What a writer is built from; the constructor that takes it moves the
// owned parts out. Classes that share one writer as a virtual base pass
// the same record down, and only the most derived class's use of it runs.
struct ArchiveWriterParams {
  std::unique_ptr<ExtendedFileSpace> space;
  const char16_t* name = nullptr;
  bool firstVolumeInPlace = false;
  int64_t chunkSize = 0x400000;
  std::unique_ptr<rio_dir> cacheDirectory;  // null: the system's temporary directory
};

class MultiFileArchiveWriter : public rio_file,
                               private ArchiveNameGenerator,
                               protected virtual ArchiveBase {
 public:
  // Takes `space` and `callback` over. `chunkSize` is the largest volume
  // write (the factory uses 4 MiB). Spilled cache bytes go to
  // `cacheDirectory`, or the system's temporary directory when null. When
  // the writer is part of a larger object, that object builds the shared
  // ArchiveBase and the callback given here is not used.
  MultiFileArchiveWriter(std::unique_ptr<ExtendedFileSpace> space, const char16_t* name,
                         std::unique_ptr<VolumeRequestCallback> callback, bool firstVolumeInPlace,
                         int64_t chunkSize, std::unique_ptr<rio_dir> cacheDirectory = nullptr);
  // The same from a parameter record; the callback as above.
  MultiFileArchiveWriter(ArchiveWriterParams& params,
                         std::unique_ptr<VolumeRequestCallback> callback);
  ~MultiFileArchiveWriter() override;

  // Always 0x4000E.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Writes everything cached and the trailer, completing the set.
  void Flush() override;
  // "EJCT", "SPLT", "GSYP", "WPAD"; others go to the space.
  void IOCTL(IoctlRequest* request) override;
  // Forward only (a hole in the stream); returns the new end.
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t offset) override;
  // 0 does nothing and returns 0; anything else is 0x4000E.
  int64_t SeekEnd(int64_t offset) override;
  // Extends the current volume; shortening is 0x4000E.
  void Truncate(int64_t length) override;

  // Continues the set that `reader` opened: the next volume follows its
  // last one.
  void SetReader(MultiFileArchiveReader& reader);

 protected:
  // Before each volume is created. Default: nothing.
  virtual void PrepareVolumeCreation();
  // How many bytes the cache may drop from its front after a flush of
  // `flushed` data bytes. Default: all of them.
  virtual uint64_t ReleasableCacheSize(uint64_t flushed);
  // Whether a write error in a volume that holds data lets the writer close
  // it and go on with a new one. Default: the space says errors are not final.
  virtual bool OnVolumeWriteError();
  // Whether the cache keeps bytes after they reached a volume, so that every
  // byte must pass through it. Default: no.
  virtual bool KeepsFlushedBytes() const;

  // The space's directory prefix followed by the current volume name.
  WString CurrentVolumePath();

  std::unique_ptr<ExtendedFileSpace> space_;
  ArchiveCache cache_;
  int64_t flushedPosition_ = 0;  // stream position up to which data went to volumes

 private:
  using HeaderBytes = std::array<uint8_t, kVolumeHeaderSize>;

  // How far appending the bytes that seal the set got.
  enum class ExtraWrite {
    kCached,       // every byte is in the cache
    kInterrupted,  // a flush ended at an error or a full volume: not sealed in this pass
    kFailed,       // the writer cannot go on
  };

  bool CreateVolume(bool final, Common::Error reason);
  // Asks the callback for the next volume and applies its answer; false when
  // it cancels.
  bool AskForVolume(bool newMedia, const Common::Error& reason);
  // The size range of the volume about to be made. False when none is made
  // now: an error, or the cache must first hold a limited volume's content.
  bool PlanVolumeSize(bool final, int64_t& minimum, int64_t& maximum);
  // Before the set's first volume: removes a stale first volume of the other
  // name form. False on an error.
  bool RemoveStaleFirstVolume();
  bool CloseVolume();
  bool FlushCache(bool final, Common::Error reason);
  // What a flush does after its writes: `done` bytes (header room
  // included) reached the volume, `full` when it took less than asked.
  bool EndFlush(bool final, int64_t headerRoom, int64_t done, bool full);
  // Whether the chunk at `bytes` may go to the volume without passing
  // through the cache: nothing waits in the cache, a volume with its header
  // is open, and the volume would be written this chunk as it stands.
  bool CanWriteAround(const uint8_t* bytes) const;
  // Writes one chunk of the caller's bytes to the volume as a flush of the
  // cache holding them would; after a short or failed write the chunk is
  // cached as that flush would have left it. False when the writer must
  // stop.
  bool WriteAround(const uint8_t* bytes);
  // Writes the cached bytes from the flushed position to the open volume in
  // chunks, the header first when `headerRoom` is not 0. `done` gets the
  // bytes written, `full` whether the medium took less than asked. False
  // when no flush buffer could be had.
  bool WriteCachedBytes(int64_t headerRoom, int64_t& done, bool& full);
  // Closes the volume a flush ended and makes ready for the next one.
  bool CompleteVolume(bool final);
  // Tells the callback of a single volume renamed to the bare name; false
  // when it cancels.
  bool ReportRenamedVolume();
  // The error a callback's cancel answer leaves: its reason, else 0x4000F
  // (kFileCanceled).
  void Canceled(const VolumeRequest& answer, const Common::ErrorPlace& place);
  // How many of `wanted` bytes the cache takes now: at most its room below
  // the limit, and one chunk.
  uint64_t CacheRoom(uint64_t wanted) const;
  ExtraWrite WriteExtra(const void* data, uint64_t size, const Common::Error& reason);
  // Appends the trailer of a last volume after `completed` volumes holding
  // `data` bytes of this one.
  ExtraWrite AppendTrailer(uint32_t completed, int64_t data, const Common::Error& reason);
  void RenameSingleVolume();
  void ApplyVolumeAnswer();
  bool MakeHeader();
  void LiftQuota(const Common::Error& chain);
  // Fills the request fields every writer request carries and calls the callback.
  VolumeRequest& Ask(uint32_t code, const Common::Error& reason);
  void Pad(IoctlRequest* request);
  const char16_t* Name(uint32_t number);

  std::unique_ptr<o_file> volume_;  // the open volume, or null
  uint32_t completedVolumes_ = 0;
  uint32_t nameNumber_ = 1;  // MakeName number of the current or next volume; 0 the bare name
  int64_t volumeBytes_ = 0;  // bytes in the open volume, header included; 0: no header yet
  int64_t writeCount_ = 0;   // flushes that wrote at least one byte
  std::unique_ptr<HeaderBytes> header_;  // the current volume's header as stored
  TapeBackupVolumeHeader headerRecord_;
  uint32_t minimumVolumeSize_ = 4096;
  int64_t sealedSize_ = kNoSizeLimit;  // the last volume's exact size while Flush seals
  uint32_t blockSize_ = 1;
  int64_t chunkSize_;
  int64_t cacheLimit_;
  bool ejectAtEnd_ = false;
  bool mediaOpened_ = false;
  bool skipEject_ = false;
  bool quotaStop_ = false;
  std::set<WString> volumesWritten_;  // full paths of volumes since the last complete Flush
};

}  // namespace backupmedia
