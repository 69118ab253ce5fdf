// One optical recorder as the rest of the system sees it: its device record
// and the commands that examine, blank, burn, read back and eject its disc
// through cdrecord, readcd and growisofs, each with its output scanner.
//
// Commands report through their results only; the reasons of failures are
// in the transcript (and the debug log). A command whose program failed
// without printing the line that decides its result reports a failure,
// never an empty or blank disc.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/media_device_info.h"
#include "common/sleeper.h"
#include "file/file.h"
#include "media/recording_runner.h"
#include "media/recording_scanners.h"

namespace backupmedia {

// What a recorder takes from its surroundings; the defaults are those of
// the shipped program.
struct RecorderSetup {
  RecordingPrograms programs;
  // The block device recorded for a generic SCSI node; empty: the node itself.
  std::function<std::string(const std::string& generic)> blockDeviceOf;
  // The debug log "cdrecord"; empty: Common::OpenDebugLog.
  std::function<std::unique_ptr<o_file>()> openLog;
  // The pause some drives need before they are queried after a burn.
  Common::Sleeper* sleeper = &Common::SystemSleeper();
};

// The debug log "cdrecord" of `setup`: its own opener, else Common::OpenDebugLog.
std::unique_ptr<o_file> OpenRecorderLog(const RecorderSetup& setup);

class CDRWriter : public CDRecord, public virtual file_object {
 public:
  CDRWriter(const MediaDeviceInfo& device, const RecorderSetup& setup);
  ~CDRWriter() override;

  // cdrecord DEV driveropts=burnfree -v -tao -multi -data - (image on input).
  bool StartBurn();
  // growisofs with the track size, appending at `seek` (or rewriting from
  // 0 / at `seek` on a rewritable medium).
  bool StartGrowisofsBurn(uint32_t seek, uint32_t trackSize, bool rewritable);
  // "-msinfo": false when no "last,next" line came.
  bool ReadMultisessionInfo(uint32_t& lastStart, uint32_t& nextStart);
  bool BlankMedium();
  // "-toc": false when the program failed without printing a lead-out.
  bool ReadToc(uint32_t& lastTrackLba, uint32_t& leadOutLba);
  // "-atip": the capacity code (recording_scanners.h); 0 also when the
  // program failed without a deciding line.
  uint32_t ReadAtip();
  // growisofs -dry-run: false when it did not run to a zero exit status.
  bool ProbeDvd(uint32_t& previousStart, uint32_t& lastRecorded, uint32_t& nextStart,
                uint32_t& capacity, uint32_t& emulation, bool blank);
  bool EjectMedium();
  // Releases the disc from the operating system. No platform directory
  // reaches a mounted disc here, so there is nothing to release.
  bool DismountMedium() { return true; }

  // Reads `length` bytes from `readPosition` (a multiple of 2048) through
  // readcd, which reads the whole sectors that hold them. Errors go to the
  // error slot: 0x4000E for an unaligned position, 0x40001 for a failed or
  // short read.
  void ReadMedium(void* buffer, uint64_t length, uint64_t& count);

  // "-dev=" and the generic node path.
  const MediaDeviceInfo& Device() const { return device; }
  // The growisofs target: the block device of the node, then "=-".
  std::string GetGrowisofsDevice() const;

 protected:
  // Every child starts only after the disc was released.
  bool Run() override;

  MediaDeviceInfo device;
  RecorderSetup setup;
  uint64_t readPosition = 0;

 private:
  // Runs `argv` to its end; whether it started.
  bool ExecuteCommand(const std::vector<std::string>& argv, bool& exitOk, uint32_t flags);
  // Starts `argv` with the image on its input; whether it started.
  bool StartCommand(const std::vector<std::string>& argv);
};

}  // namespace backupmedia
