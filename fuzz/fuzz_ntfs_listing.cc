// Fuzzes what reads NTFS directories and records beyond the check: the file
// listing over the directory indexes (with the short-name and link-count
// lookups), the incremental hash, and the deletion of left-out files that
// rewrites records, bitmaps and indexes. Input as for the volume harness:
// the first byte chooses the sector size (bit 0: 4096, else 512) and which
// entries the listing keeps; the rest is a list of patches (32-bit offset,
// 16-bit length, bytes) over a zeroed 2 MiB volume. Every path must end in
// a result or a clear error, never in a crash or a transfer outside the
// volume.
#include <stdint.h>

#include <vector>

#include "common/error.h"
#include "fs/framework/bitmap.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fuzz_volume_disk.h"
#include "fuzz_writable_volume_disk.h"

namespace {

// Keeps, enters or leaves out entries by a pattern the input chooses, and
// asks for what a backup program asks.
class Sink : public resizer::FileFilterCallback {
 public:
  explicit Sink(uint8_t pattern) : pattern_(pattern) {}
  int32_t OnFile(BackupFileInfo& e) override {
    e.GetShortName();
    e.GetLinkCount();
    e.GetFileType();
    const uint32_t bit = count_++ % 8;
    return (pattern_ >> bit) & 1 ? resizer::Exclude
                                 : (bit % 3 == 0 ? resizer::EnterOnly : resizer::IncludeAndEnter);
  }

 private:
  uint8_t pattern_;
  uint32_t count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t ss = (data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> volume(2 << 20);
  fuzzing::ApplyPatches(data + 1, size - 1, volume);
  fuzzing::WritableVolumeDisk disk(ss, std::move(volume));
  resizer::Bitmap filter;
  try {
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, ss, 0, disk.size, nullptr, 0);
    p.ReadSuperblock();
    p.SetExcludePagefiles(true);
    Sink sink(data[0] >> 1);
    p.TraverseDirectoryTree(&sink, 0, false);
    p.GetFilterBitmap(&filter);
    resizer::Bitmap hashed, unchanged;
    std::vector<uint8_t> digests;
    p.hashMode = 4;
    p.GetIncrementalHash(&hashed, &digests, &unchanged);
  } catch (const Common::Error&) {
  }
  if (filter.Count() == 0) return 0;
  try {
    resizer::NTFSProcessor p;
    p.SetPlacement(&disk, ss, 0, disk.size, nullptr, 0);
    p.ReadSuperblock();
    p.SetFileFilterBitmap(&filter);
    resizer::TargetParameters target;
    target.keepBootGeometry = 1;
    p.FixAfterRestore(&target);
  } catch (const Common::Error&) {
  }
  return 0;
}
