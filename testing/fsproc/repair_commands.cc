// The commands that mend a volume in place: fixup after a restore, and
// replay of its journal.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "fsproc/volume.h"
#include "fsproc/writes_in_place.h"

namespace fsproc {

int CmdFixup(Context& c) {
  if (!c.o.Has("--keep")) return Usage("--keep missing");
  std::string keep;
  if (int e = ReadFile(c.o.Text("--keep"), &keep))
    return FinishFile(kFileReadError, c.o.Text("--keep"), e);
  resizer::Bitmap filter;
  filter.Init(uint64_t{keep.size()} * 8);
  if (!keep.empty()) std::memcpy(filter.Bytes(), keep.data(), keep.size());
  if (int rc = OpenSource(c, true); rc >= 0) return rc;
  TargetParameters target;
  resizer::ExecuteRequest request;
  request.filterBitmap = &filter;
  SayStopsOfWritesInPlace(c.o.args[0], c.source);
  const Common::Error error = RunOnSource(
      c,
      resizer::kFixSourceAfterRestore | (keep.empty() ? 0u : uint32_t{resizer::kApplyFileFilter}),
      &target, &request);
  return Finish(EndWritesInPlace(c.o.args[0], error));
}

int CmdReplay(Context& c) {
  if (int rc = OpenSource(c, !c.o.overlay); rc >= 0) return rc;
  Fdisk::JournalReplayDisk* replay = nullptr;
  resizer::ExecuteRequest request;
  request.replayDisk = &replay;
  Common::Error error = RunOnSource(c, resizer::kMakeReplayDisk, nullptr, &request);
  std::unique_ptr<Fdisk::JournalReplayDisk> owned(replay);
  if (c.unrecognised) return Finish(error);
  // "none" is said only where the processor replays its type's journal and
  // found nothing to replay; a type whose log this request does not replay
  // (XFS, JFS, HFS+ ...), and a volume refused before its journal was read
  // (features not handled, damage), are said as such, whatever the log
  // holds, so that no caller takes the untouched volume for a replayed one.
  const int32_t type = c.source.info.type;
  const bool replays = type == resizer::kFsExt2 || type == resizer::kFsExt3 ||
                       type == resizer::kFsExt4 || type == resizer::kFsReiserFS;
  std::printf("journal=%s\n", owned ? "present" : replays && !error ? "none" : "not-replayed");
  if (!error && owned && !c.o.overlay) {
    SayStopsOfWritesInPlace(c.o.args[0], c.source);
    error = EndWritesInPlace(c.o.args[0], owned->Commit());
  }
  return Finish(error);
}

}  // namespace fsproc
