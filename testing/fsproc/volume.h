// The volume a command works on: an image file or device opened at the
// range the options give, with their fault injection, and the requests that
// run on it after detection.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/partition_information.h"
#include "fs/framework/progress.h"
#include "fs/framework/request.h"
#include "fsproc/fault_disk.h"
#include "fsproc/options.h"

namespace fsproc {

using resizer::PartitionInformation;
using resizer::TargetParameters;

// Prints progress lines to standard error.
class StderrProgress : public resizer::ProgressCallback {
 public:
  void Report(int32_t position, int32_t scale, uint64_t bytes, uint64_t) override {
    std::fprintf(stderr, "progress=%d/%d bytes=%" PRIu64 "\n", position, scale, bytes);
  }
};

// One image opened as a disk, with the fault injection of the options.
struct Volume {
  std::unique_ptr<Fdisk::FileDisk> file;
  std::unique_ptr<fsproc::FaultDisk> disk;
  PartitionInformation info;
  bool cancel = false;
};

// Where a volume lies in its image, and the options that said so, which a
// usage error names when the image does not reach that far.
struct Range {
  uint64_t offset = 0;
  uint64_t bytes = 0;  // 0: to the image's end
  const char* offsetOption = "--offset";
  const char* bytesOption = "--length";
};

// Opens `path` and describes the volume at `range` in sectors of `given`
// bytes (0: not given). A block device has the kernel's sector size, which
// `given` must not contradict; an image file has `given`, else `fallback`.
// Usage errors, a range the image does not hold among them, come back as a
// message.
std::string OpenVolume(const std::string& path, uint64_t given, uint64_t fallback,
                       const Range& range, bool writable, const Options& o, Volume* v,
                       Common::Error* error, bool* raiseOnCancel = nullptr);

// The printed name of a detected type; FAT12 and FAT16 share a type code.
std::string PrintedType(Volume& v);

// What a command works with: its command line and the image it reads.
struct Context {
  const Options& o;
  Volume source;
  StderrProgress progress;
  bool unrecognised = false;  // detection found no file system
};

// Opens the command's image (argument 0) as the source volume.
int OpenSource(Context& c, bool writable);

// An image file read in sectors of 512 bytes because none was given may
// hold a volume made on a device of larger sectors (FAT and NTFS record
// theirs): the hint that says which --sector-size reads it, or in which a
// processor takes it for its own but damaged (its sector size field
// changed, say); "" when none does.
std::string SectorSizeHint(const Context& c);

// Detection falls back to the raw processor, which accepts anything; a
// command that reads a file system has then found none. Every such command
// says so alike, as verdict=unrecognised with "Invalid format." (exit 1),
// instead of a count of nothing or an internal error.
Common::Error Unrecognised(Context& c, const char* where);

// Whether a detection that succeeded found only the raw processor.
bool NothingRecognised(const PartitionInformation& volume, const Common::Error& detection);

// A request on the source with the given flags after detection; a volume
// nothing recognises is refused before the request runs.
Common::Error RunOnSource(Context& c, uint32_t flags, TargetParameters* target,
                          resizer::ExecuteRequest* request);

// The request flags of a metadata read in check mode --mode (none when the
// option is absent and `fallback` is 0); false on a bad mode.
bool ReadFlags(const Context& c, uint32_t fallback, uint32_t* flags);

// The usage error of a --mode that is no check mode, naming it.
int BadMode(const Options& o);

}  // namespace fsproc
