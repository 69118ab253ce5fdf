// Preparing and committing the image of a copy or format.
#include "fsproc/target_image.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "key_value/escaped.h"

namespace fsproc {

using KeyValue::Escaped;

// 4096 bytes in sectors of 512 give 8, and 0 gives 0, the processor's choice; 1000 is refused.
// `sectors` is written only on success. Testing for a zero sector size first keeps the division
// defined.
bool ClusterInSectors(uint64_t bytes, int32_t sectorSize, int32_t* sectors) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (ss == 0 || bytes % ss != 0 || bytes / ss > static_cast<uint64_t>(INT32_MAX)) return false;
  *sectors = static_cast<int32_t>(bytes / ss);
  return true;
}

bool PrepareImage(const std::string& path, uint64_t bytes, TargetImage* image,
                  StagedOutput::Failure* failure) {
  image->path = path;
  struct stat st {};
  // An existing image leaves `staged` null, which CommitImage takes as nothing to commit; `bytes`
  // is not applied to it.
  if (stat(path.c_str(), &st) == 0) return true;
  // Staged under 0600; the mode the umask gives is set before the rename.
  image->staged = std::make_unique<StagedOutput::OutputFile>(path, 0666);
  if (!image->staged->Open(failure)) return false;
  // Sets the length without writing data: the new range reads as zeros.
  if (ftruncate(image->staged->Fd(), static_cast<off_t>(bytes)) != 0) {
    // The file system that holds it may take no file that large (EFBIG),
    // though the size is one a file may have elsewhere.
    *failure = {path, errno, "making a file of " + std::to_string(bytes) + " bytes"};
    return false;
  }
  // From here the image has to be opened by this temporary name; the name the user gave exists
  // only after the commit.
  image->path = image->staged->WritingPath();
  return true;
}

int CommitImage(const Common::Error& error, TargetImage* image) {
  StagedOutput::Failure failure;
  // The order matters: a failed run must not reach Commit. That case returns -1 too, so the caller
  // still has to report `error` itself.
  if (error || !image->staged || image->staged->Commit(&failure)) return -1;
  return FinishOutput(kFileWriteError, failure);
}

// The type is settled before the label because LabelRefusal judges a label by the type it is for.
int ParseTarget(const Context& c, TargetParameters* target, int32_t fallbackType) {
  target->destinationType = fallbackType;
  if (c.o.Has("--type")) {
    target->destinationType = resizer::TypeFromName(c.o.Text("--type"));
    if (target->destinationType < 0) return Usage("unknown --type");
  }
  if (c.o.Has("--label")) {
    WString wide = Common::FromUtf8(c.o.Text("--label"));
    if (const std::string why = LabelRefusal(target->destinationType, c.o.Text("--label"));
        !why.empty())
      return Usage(why.c_str());
    // std::copy checks no bound of the destination, so a refused label has to return before this.
    std::copy(wide.begin(), wide.end(), target->label);
    target->labelGiven = 1;
  }
  return -1;
}

void PrintRequest(const Common::Error& error, const std::string& path,
                  const PartitionInformation& volume, const TargetParameters& target) {
  // Both the code and the exact text must match; a refusal whose text says more already gives its
  // reason and gets no request= line.
  if (error.Code() != resizer::kErrFormatImpossible &&
      error.Code() != resizer::kErrResizeImpossible)
    return;
  const std::string text = Common::ToUtf8(error.Text());
  if (text != "Formatting is unavailable." && text != "Resizing is unavailable.") return;
  // Sizes are held in sectors and printed in bytes: 2048 sectors of 512 are 1048576 bytes, and 8
  // sectors per block are "clusters of 4096 bytes". The block count is widened to 64 bits before
  // the product, which could overflow 32.
  const uint64_t ss = static_cast<uint64_t>(volume.sectorSize);
  const std::string cluster =
      target.sectorsPerBlock != 0
          ? "clusters of " +
                std::to_string(uint64_t{static_cast<uint32_t>(target.sectorsPerBlock)} * ss) +
                " bytes"
          : std::string("clusters of the processor's choice");
  std::printf("request=a %s volume of %" PRIu64 " bytes on %s in sectors of %" PRIu64
              " bytes with %s\n",
              resizer::TypeName(target.destinationType), volume.size * ss, Escaped(path).c_str(),
              ss, cluster.c_str());
}

void WarnOfUnmountableBlocks(const TargetParameters& target, int32_t sectorSize) {
  const int32_t type = target.destinationType;
  if (type != resizer::kFsExt2 && type != resizer::kFsExt3 && type != resizer::kFsExt4) return;
  const long page = sysconf(_SC_PAGESIZE);
  // With 512-byte sectors, 16 per block make 8192 bytes and warn on a 4096-byte page, while 8 make
  // 4096 and do not. A block count of 0, the processor's choice, gives 0 and no warning.
  const uint64_t block =
      uint64_t{static_cast<uint32_t>(target.sectorsPerBlock)} * static_cast<uint64_t>(sectorSize);
  // sysconf returns -1 when it cannot tell; nothing is said then.
  if (page <= 0 || block <= static_cast<uint64_t>(page)) return;
  std::fprintf(stderr,
               "ov_fsproc: warning: %" PRIu64
               "-byte blocks too big for this system (max %ld): this kernel cannot mount the "
               "volume\n",
               block, page);
}

}  // namespace fsproc
