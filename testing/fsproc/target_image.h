// The destination of a copy or format: an image written in place or a new
// one staged beside its name, and the parameters of the volume made there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "fsproc/volume.h"
#include "staged_output/staged_output.h"

namespace fsproc {

// A --cluster of BYTES as sectors of `sectorSize` bytes (0: the processor
// chooses). A size that is not a whole number of sectors is refused rather
// than rounded down, where a processor would take 0 as "choose".
bool ClusterInSectors(uint64_t bytes, int32_t sectorSize, int32_t* sectors);

// The image a copy or format writes. One that exists is written in place
// (a volume, perhaps among others on a disk); a new one is staged under a
// temporary name beside it, sized, and put in place only once the run has
// succeeded, so that a failed or stopped run leaves nothing.
struct TargetImage {
  std::unique_ptr<StagedOutput::OutputFile> staged;  // null: the image existed
  std::string path;                                  // the name to open it by
};

// Prepares `path` as a copy's or format's image of `bytes` bytes; false
// with `failure` set.
bool PrepareImage(const std::string& path, uint64_t bytes, TargetImage* image,
                  StagedOutput::Failure* failure);

// Puts a new image in place after a successful run (its data synced, its
// name made durable); -1, or the exit code of a failure it printed.
int CommitImage(const Common::Error& error, TargetImage* image);

// The type (--type, else `fallbackType`) and label (--label) of the volume
// a copy or format makes; -1, or the exit code of the usage error.
int ParseTarget(const Context& c, TargetParameters* target, int32_t fallbackType);

// A refusal of a format or copy that names no reason (the processor's
// bare "Formatting is unavailable." or "Resizing is unavailable.") is
// followed by a request= line of what was asked: the type and size of the
// volume, its sectors and clusters, which such a refusal turns on.
void PrintRequest(const Common::Error& error, const std::string& path,
                  const PartitionInformation& volume, const TargetParameters& target);

// An ext volume of blocks larger than the kernel's page cannot be mounted
// by this kernel; it is still made (other systems may use it), with the
// warning mke2fs gives, on standard error.
void WarnOfUnmountableBlocks(const TargetParameters& target, int32_t sectorSize);

}  // namespace fsproc
