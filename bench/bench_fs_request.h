// The used-block bitmap of a volume image, asked of the file-system
// processors through the request entry point as a backup asks for it:
// detection, the source's control structures, then the bitmap.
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

}  // namespace bench
