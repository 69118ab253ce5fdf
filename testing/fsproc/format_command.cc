// The format command: makes a new volume on an image or device.
#include <errno.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "fsproc/target_image.h"
#include "fsproc/volume.h"
#include "fsproc/writes_in_place.h"

namespace fsproc {

namespace {

// A type whose processor makes no new volume refuses every format from the
// processor base's parameters (the raw refusal names no reason): said
// plainly, as other things a type does not offer are, and with no request=
// line, whose sizes are not why.
Common::Error FormatNotOffered(const Common::Error& error, int32_t type) {
  if (error.Code() != resizer::kErrFormatImpossible || error.Record()->function == nullptr)
    return error;
  const std::string where = error.Record()->function;
  if (where != "NoResizeFSProcessor::CalculateParameters" &&
      where != "UnsupportedFSProcessor::CalculateParameters")
    return error;
  const std::string said =
      std::string("Formatting is not offered for ") + resizer::TypeName(type) + " volumes.";
  return Common::Error(resizer::kErrUnsupportedFS, said.c_str(), OV_PLACE("FormatNotOffered"));
}

}  // namespace

int CmdFormat(Context& c) {
  if (c.o.args.empty()) return Usage("IMAGE missing");
  if (!c.o.Has("--type")) return Usage("--type missing");
  uint64_t bytes = 0, cluster = 0, ss = 0, offset = 0;
  if (!NumberOption(c.o, "--size", 0, &bytes) || !NumberOption(c.o, "--cluster", 0, &cluster) ||
      !NumberOption(c.o, "--sector-size", 0, &ss) || !NumberOption(c.o, "--offset", 0, &offset))
    return BadNumber(c.o);
  // Only a new image's size is the command line's to give: without it a
  // missing image would be said to be missing, not a --size.
  struct stat st {};
  if (bytes == 0 && stat(c.o.args[0].c_str(), &st) != 0 && errno == ENOENT)
    return Usage(
        ("--size missing: " + c.o.args[0] + " does not exist, and a new image needs one").c_str());
  TargetImage image;
  image.path = c.o.args[0];
  StagedOutput::Failure failure;
  if (bytes != 0 && !PrepareImage(c.o.args[0], offset + bytes, &image, &failure))
    return FinishOutput(kFileCreateError, failure);
  Common::Error error;
  if (std::string why = OpenVolume(image.path, ss, 512, {offset, bytes, "--offset", "--size"}, true,
                                   c.o, &c.source, &error);
      !why.empty())
    return Usage(why.c_str());
  if (error) return FinishOpen(c.o.args[0], error);
  TargetParameters target;
  if (int rc = ParseTarget(c, &target, resizer::kFsNone); rc >= 0) return rc;
  if (!ClusterInSectors(cluster, c.source.info.sectorSize, &target.sectorsPerBlock))
    return Usage("--cluster is not a whole number of the volume's sectors");
  target.progressCallback = &c.progress;
  PartitionInformation output = c.source.info;
  WarnOfUnmountableBlocks(target, c.source.info.sectorSize);
  if (!image.staged) SayStopsOfWritesInPlace(c.o.args[0], c.source);
  error = resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target,
                              nullptr, &output, nullptr);
  if (!image.staged)
    error = EndWritesInPlace(c.o.args[0], error);
  else
    StagedOutput::ClearStopNotice();
  std::printf("type=%s\n", resizer::TypeName(target.destinationType));
  error = FormatNotOffered(error, target.destinationType);
  PrintRequest(error, c.o.args[0], c.source.info, target);
  if (int rc = CommitImage(error, &image); rc >= 0) return rc;
  return FinishWrite(error, c.o.args[0], image.staged != nullptr);
}

}  // namespace fsproc
