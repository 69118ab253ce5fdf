// Requests to the file-system processors as the product makes them: the
// used-block bitmap of a volume image as a backup asks for it (detection,
// the source's control structures, then the bitmap), and a resize in place
// as a copy onto the volume's own image runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/framework/bitmap.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/request.h"

namespace bench {

struct UsedBitmapFacts {
  int32_t type = resizer::kFsNone;  // the detected file system
  uint64_t blocks = 0;              // bits in the bitmap
  uint64_t used = 0;                // bits set
};

// Empty when the image cannot be opened or the request fails.
inline std::optional<UsedBitmapFacts> ReadUsedBitmap(const std::string& image) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, false, &error);
  if (!disk) return std::nullopt;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.size = disk->GetSize();
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.flags = resizer::kDetectSource | resizer::kGetUsedBitmap | resizer::kSaveSourceInfo;
  request.source = &source;
  request.output = &output;
  request.bitmap = &bitmap;
  if (resizer::RunRequest(request)) return std::nullopt;
  return UsedBitmapFacts{output.type, bitmap.Count(),
                         resizer::CountSetBits(bitmap.Bytes(), 0, bitmap.Count())};
}

// Resizes the volume of `sectors` 512-byte sectors (0: to the image's end)
// at sector `start` of `image` to `newSectors` in place: detection, the new
// layout from `target`, the copy on the same disk. False when the image
// cannot be opened or the request fails.
inline bool ResizeInPlace(const std::string& image, resizer::TargetParameters& target,
                          uint64_t start, uint64_t sectors, uint64_t newSectors) {
  Common::Error error;
  auto disk = Fdisk::FileDisk::Open(image, 512, true, &error);
  if (!disk) return false;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = 512;
  source.start = start;
  source.size = sectors != 0 ? sectors : disk->GetSize() - start;
  source.allowedTypes = resizer::kAllTypes;
  resizer::PartitionInformation output = source;
  output.size = newSectors;
  bool modified = false;
  return !resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &target,
      &source, &output, &modified);
}

}  // namespace bench
