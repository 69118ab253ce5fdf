// Detection and the read of a volume image's structures through a request,
// as a backup of the volume runs them, with the description saved: what the
// tests of each file system check a volume's verdict and counts with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/partition_information.h"
#include "fs/framework/request.h"

namespace fstest {

// Where the volume lies in its image, and what the request does besides.
struct VolumePlace {
  uint64_t offset = 0;  // bytes from the image's start
  uint64_t length = 0;  // bytes; 0 for the rest of the image
  int32_t sectorSize = 512;
  uint32_t extraSteps = 0;  // request steps added to the read (a check mode)
};

// What the read reports: its error, and the saved description (no disk).
struct VolumeRead {
  Common::Error error;
  resizer::PartitionInformation info;
};

inline VolumeRead ReadVolume(const std::string& path, const VolumePlace& place = {}) {
  VolumeRead r;
  std::unique_ptr<Fdisk::FileDisk> disk =
      Fdisk::FileDisk::Open(path, place.sectorSize, false, &r.error);
  if (!disk) return r;
  const uint64_t sectorBytes = static_cast<uint64_t>(place.sectorSize);
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = place.sectorSize;
  source.start = place.offset / sectorBytes;
  source.size = place.length != 0 ? place.length / sectorBytes : disk->GetSize() - source.start;
  source.allowedTypes = resizer::kAllTypes;
  r.info = source;
  r.error = resizer::RunRequest(resizer::kDetectSource | resizer::kReadSourceStructures |
                                    resizer::kSaveSourceInfo | place.extraSteps,
                                nullptr, &source, &r.info, nullptr);
  r.info.disk = nullptr;
  return r;
}

// The volume label of a description as narrow text (the tests' labels are
// ASCII).
inline std::string LabelText(const resizer::PartitionInformation& info) {
  std::string s;
  for (int i = 0; i < resizer::kLabelUnits && info.label[i] != 0; ++i)
    s.push_back(static_cast<char>(info.label[i]));
  return s;
}

}  // namespace fstest
