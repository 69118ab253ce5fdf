// The commands that read a volume whole: detect, check and bitmap.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/signatures.h"
#include "fs/framework/unsupported_fs_processor.h"
#include "fsproc/commands.h"
#include "fsproc/results.h"
#include "fsproc/volume.h"

namespace fsproc {

namespace {

// True for a type this program recognises and reads no further.
bool RecognisedOnly(int32_t type) {
  const resizer::CreatorEntry* entry = resizer::FindCreator(type);
  if (entry == nullptr || entry->create == nullptr) return false;
  const std::unique_ptr<resizer::FSProcessor> processor(entry->create());
  return dynamic_cast<resizer::UnsupportedFSProcessor*>(processor.get()) != nullptr;
}

}  // namespace

int CmdDetect(Context& c) {
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  Common::Error error = resizer::DetectFileSystem(c.source.info);
  std::printf("type=%s\n", PrintedType(c.source).c_str());
  if (NothingRecognised(c.source.info, error)) return Finish(Unrecognised(c, "CmdDetect"));
  if (!error) {
    std::printf("sector_size=%d\n", c.source.info.sectorSize);
    std::printf("block_size=%" PRIu64 "\n", uint64_t{c.source.info.sectorsPerBlock} *
                                                static_cast<uint64_t>(c.source.info.sectorSize));
    std::printf("blocks=%" PRIu64 "\n", c.source.info.blockCount);
  }
  return Finish(error);
}

int CmdCheck(Context& c) {
  if (c.o.quick && (c.o.full || c.o.Has("--mode"))) return Usage("--quick with --full or --mode");
  uint32_t read = 0;
  // The whole check (mode 0) unless told: a person reads "clean" as checked.
  const uint32_t fallback = resizer::kReadSourceStructures | (c.o.quick ? 0x1u : 0x0u);
  if (!ReadFlags(c, fallback, &read)) return BadMode(c.o);
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  std::printf("mode=%u\n", read & resizer::kCheckMode);
  resizer::ExecuteRequest request;
  Common::Error error = RunOnSource(c, read, nullptr, &request);
  // A check of a volume nothing recognised has checked nothing.
  if (c.unrecognised) return Finish(error);
  // A volume recognised but beyond what the processor handles is no damage,
  // nor is one of a type this program only recognises (GFS2, HPFS...).
  const bool unsupported =
      error.Code() == resizer::kErrUnsupportedFSVersion ||
      (error.Code() == resizer::kErrUnsupportedFS && RecognisedOnly(c.source.info.type));
  const char* verdict = !error ? "clean" : unsupported ? "unsupported" : "errors";
  std::printf("verdict=%s\n", verdict);
  if (!error && c.source.info.warnings != 0) std::printf("notes=0x%X\n", c.source.info.warnings);
  return Finish(error);
}

int CmdBitmap(Context& c) {
  uint32_t read = 0;
  // Without --mode the processor reads what the bitmap needs itself.
  if (!ReadFlags(c, 0, &read)) return BadMode(c.o);
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.bitmap = &bitmap;
  Common::Error error = RunOnSource(c, read | resizer::kGetUsedBitmap, nullptr, &request);
  if (!error) {
    std::printf("block_size=%" PRIu64 "\n", uint64_t{c.source.info.sectorsPerBlock} *
                                                static_cast<uint64_t>(c.source.info.sectorSize));
    std::printf("used_blocks=%" PRIu64 "\n",
                resizer::CountSetBits(bitmap.Bytes(), 0, bitmap.Count()));
    StagedOutput::Failure failure;
    if (c.o.Has("--out") && !WriteBitmap(c.o.Text("--out"), bitmap, &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  return Finish(error);
}

}  // namespace fsproc
