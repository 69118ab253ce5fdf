// Fuzzes what the file listing, the incremental hash and the fix-up after a
// filtered restore read from a volume: directory entries walked from the
// root, inode records, block maps and extent trees hashed, and the kept set
// written back into the volume. Each must end in a clear error. The sink's
// answers come from the input's last byte, so that every decision is tried.
#include "ext_fuzz_volume.h"

namespace {

class Sink : public resizer::FileFilterCallback {
 public:
  explicit Sink(uint8_t seed) : state_(seed) {}
  int32_t OnFile(BackupFileInfo& entry) override {
    (void)entry.Size(), (void)entry.GetFileType(), (void)entry.GetName();
    (void)entry.GetDeviceMajor(), (void)entry.GetAllocatedSize();
    state_ = static_cast<uint8_t>(state_ * 5 + 1);
    return state_ % 5;
  }

 private:
  uint8_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  extfuzz::Opened o = extfuzz::Open(data, size);
  if (o.processor == nullptr) return 0;
  try {
    resizer::Bitmap hashed, unchanged;
    std::vector<uint8_t> digests;
    o.processor->hashMode = 4;
    o.processor->GetIncrementalHash(&hashed, &digests, &unchanged);
  } catch (const Common::Error&) {
  }
  std::unique_ptr<resizer::Ext2fsProcessor> listing = extfuzz::OpenExt(o.disk.get());
  if (listing == nullptr) return 0;
  resizer::Bitmap filter;
  try {
    Sink sink(data[size - 1]);
    resizer::Bitmap hashed, unchanged, used;
    std::vector<uint8_t> digests;
    listing->TraverseDirectoryTree(&sink, 0, true);
    listing->GetIncrementalHash(&hashed, &digests, &unchanged);
    listing->GetBitmap(&used);
    listing->GetFilterBitmap(&filter);
  } catch (const Common::Error&) {
    return 0;
  }
  std::unique_ptr<resizer::Ext2fsProcessor> fix = extfuzz::OpenExt(o.disk.get());
  if (fix == nullptr) return 0;
  try {
    fix->SetFileFilterBitmap(&filter);
    fix->FixAfterRestore(nullptr);
  } catch (const Common::Error&) {
  }
  return 0;
}
