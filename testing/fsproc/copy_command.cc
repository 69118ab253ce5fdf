// The copy command: copies, resizes or moves a volume.
#include <errno.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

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
#include "staged_output/medium.h"

namespace fsproc {

namespace {

// A copy that failed because its source could not be read says so first,
// then what became of the destination: nothing written, a new file
// removed, or a volume that writing had begun on and that is inconsistent.
Common::Error SourceUnreadable(const Common::Error& error, const std::string& source, bool written,
                               bool newFile) {
  Common::Error read = error;
  while (read.Cause()) read = read.Cause();
  std::string text = source + " could not be read (" + Common::ToUtf8(read.Text());
  if (int errnum = PosixErrorOf(error)) text += std::string(": ") + std::strerror(errnum);
  text += newFile   ? "); the new destination file was removed."
          : written ? "); " + std::string(kWritingBegun)
                    : "); nothing was written to the destination.";
  Common::Error said(error.Code(), text.c_str(), OV_PLACE("SourceUnreadable"));
  said.SetCause(error);
  return said;
}

// Opens the copy's destination: the same image for an in-place move, a new
// file sized for the copy, or an existing image.
int OpenDestination(Context& c, Volume* dst, TargetImage* image) {
  uint64_t ss = 0, offset = 0, bytes = 0, sourceOffset = 0;
  // A copy over its own image keeps the volume where it is unless told:
  // offset 0 would overwrite what lies before the volume (a partition
  // table).
  // The same file or device under another name (a hard link, another
  // node of the device) is the same volume too; other nodes over bytes in
  // common (a loop device and its file, a disk and its partition) were
  // refused before the command ran.
  const bool inPlace =
      c.o.args[0] == c.o.args[1] ||
      StagedOutput::Relate(c.o.args[0], c.o.args[1]) == StagedOutput::Relation::kSame;
  if (!NumberOption(c.o, "--offset", 0, &sourceOffset) ||
      !NumberOption(c.o, "--dst-sector-size", 0, &ss) ||
      !NumberOption(c.o, "--dst-offset", inPlace ? sourceOffset : 0, &offset) ||
      !NumberOption(c.o, "--size", 0, &bytes))
    return BadNumber(c.o);
  const uint64_t sourceBytes = c.source.info.size * static_cast<uint64_t>(c.source.info.sectorSize);
  // Without --size the volume takes the source's size where it is placed.
  if (bytes == 0 && offset > uint64_t{INT64_MAX} - sourceBytes)
    return Usage(("the volume of " + std::to_string(sourceBytes) + " bytes at --dst-offset " +
                  std::to_string(offset) + " ends past the largest size a file may have (" +
                  std::to_string(INT64_MAX) + " bytes)")
                     .c_str());
  StagedOutput::Failure failure;
  if (!PrepareImage(c.o.args[1], offset + (bytes != 0 ? bytes : sourceBytes), image, &failure))
    return FinishOutput(kFileCreateError, failure);
  Common::Error error;
  // A copy runs under the source's cancel flag: the destination's writes
  // raise that one.
  const Range range{offset, bytes,
                    inPlace && !c.o.Has("--dst-offset") ? "--offset" : "--dst-offset", "--size"};
  if (std::string why = OpenVolume(image->path, ss, static_cast<uint64_t>(c.source.info.sectorSize),
                                   range, true, c.o, dst, &error, &c.source.cancel);
      !why.empty())
    return Usage(why.c_str());
  if (error) return FinishOpen(c.o.args[1], error);
  dst->info.cancelFlag = &c.source.cancel;
  return -1;
}

}  // namespace

int CmdCopy(Context& c) {
  if (c.o.args.size() < 2) return Usage("SRC and DST needed");
  const bool sameVolume =
      c.o.args[0] == c.o.args[1] ||
      StagedOutput::Relate(c.o.args[0], c.o.args[1]) == StagedOutput::Relation::kSame;
  if (int rc = OpenSource(c, sameVolume); rc >= 0) return rc;
  const PartitionInformation placement = c.source.info;
  Common::Error error = resizer::DetectFileSystem(c.source.info);
  const bool raw = c.o.Has("--type") && resizer::TypeFromName(c.o.Text("--type")) == 0;
  if (error && raw) {
    // A sector copy needs no file system: describe the volume as raw data.
    c.source.info = placement;
    c.source.info.fsSize = c.source.info.declaredSize = c.source.info.blockCount = placement.size;
    c.source.info.sectorsPerBlock = 1;
    c.source.info.type = resizer::kFsNone;
    error = Common::NoError();
  }
  if (error) {
    std::printf("type=%s\n", PrintedType(c.source).c_str());
    return Finish(error);
  }
  // A source no processor recognises is copied sector by sector, but not
  // one that reads as a file system in sectors of another size (a volume of
  // another disk, or one whose sector size field is damaged), which a raw
  // copy would carry as success onto a destination where it does not read;
  // nor is a file filter applied to sectors.
  if (c.source.info.type == resizer::kFsNone && !raw &&
      (c.o.Has("--keep") || !SectorSizeHint(c).empty()))
    return Finish(Unrecognised(c, "CmdCopy"));
  c.source.info.cancelFlag = &c.source.cancel;
  c.source.info.allowedTypes = resizer::kAllTypes;
  TargetImage image;
  Volume dst;
  if (int rc = OpenDestination(c, &dst, &image); rc >= 0) return rc;
  TargetParameters target;
  if (int rc = ParseTarget(c, &target, c.source.info.type); rc >= 0) return rc;
  uint64_t cluster = 0;
  if (!NumberOption(c.o, "--cluster", 0, &cluster)) return BadNumber(c.o);
  if (!ClusterInSectors(cluster, dst.info.sectorSize, &target.sectorsPerBlock))
    return Usage("--cluster is not a whole number of the destination's sectors");
  WarnOfUnmountableBlocks(target, dst.info.sectorSize);
  target.minimalSize = c.o.minimize ? 1 : 0;
  target.progressCallback = &c.progress;
  bool modified = false;
  PartitionInformation output = dst.info;
  resizer::Bitmap filter;
  resizer::ExecuteRequest request;
  request.flags =
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination;
  if (c.o.Has("--keep")) {
    std::string keep;
    if (int e = ReadFile(c.o.Text("--keep"), &keep))
      return FinishFile(kFileReadError, c.o.Text("--keep"), e);
    filter.Init(uint64_t{keep.size()} * 8);
    if (!keep.empty()) std::memcpy(filter.Bytes(), keep.data(), keep.size());
    request.flags |= resizer::kApplyFileFilter;
    request.filterBitmap = &filter;
  }
  request.target = &target;
  request.source = &c.source.info;
  request.output = &output;
  request.sourceModified = &modified;
  // An existing destination is written in place: a stop after its first
  // write leaves it inconsistent, and says so as a failure does.
  if (!image.staged) SayStopsOfWritesInPlace(c.o.args[1], dst);
  error = resizer::RunRequest(request);
  if (!image.staged)
    error = EndWritesInPlace(c.o.args[1], error);
  else
    StagedOutput::ClearStopNotice();
  if (error && c.source.disk->ReadFailed())
    error = SourceUnreadable(error, c.o.args[0], dst.disk->Writes() != 0, image.staged != nullptr);
  PrintRequest(error, c.o.args[1], dst.info, target);
  std::printf("type=%s\n", resizer::TypeName(target.destinationType));
  if (!error) {
    std::printf("size=%" PRIu64 "\n", output.size * static_cast<uint64_t>(output.sectorSize));
    // What the file system itself spans: less than the placement for the
    // file systems that are copied without being resized.
    std::printf("fs_size=%" PRIu64 "\n", output.fsSize * static_cast<uint64_t>(output.sectorSize));
    // Where the volume begins on DST: a copy over its own source may move
    // the start forward onto the source's cluster grid.
    std::printf("offset=%" PRIu64 "\n", output.start * static_cast<uint64_t>(output.sectorSize));
  }
  if (modified) std::printf("modified=1\n");
  if (int rc = CommitImage(error, &image); rc >= 0) return rc;
  return FinishWrite(error, c.o.args[1], image.staged != nullptr);
}

}  // namespace fsproc
