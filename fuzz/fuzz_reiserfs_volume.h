// Shared part of the ReiserFS harnesses: a small volume of 512-byte blocks
// formatted once by the processor itself (journal up to block 4095, the
// second bitmap block at 4096, the root leaf at 4097), over which each
// harness lays its input; then the check, the used-block bitmap, the journal
// replay disk with its commit, the label and a copy into a second volume
// run on it. Every outcome must be a result or a clear error.
#pragma once

#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/request.h"
#include "fs/framework/simple_disk.h"

namespace fuzzing {

class ReiserFSMemoryDisk : public Fdisk::SimpleDisk {
 public:
  explicit ReiserFSMemoryDisk(std::vector<uint8_t> volume) : bytes(std::move(volume)) {
    sectorSize = 512;
    size = bytes.size() / 512;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    if (op == kRead)
      std::memcpy(buffer, bytes.data() + first * 512, count * 512);
    else
      std::memcpy(bytes.data() + first * 512, buffer, count * 512);
    return Common::NoError();
  }
  std::vector<uint8_t> bytes;
};

inline constexpr uint64_t kReiserFSBlock = 512;
inline constexpr uint64_t kReiserFSVolumeBytes = 4224 * kReiserFSBlock;
inline constexpr uint64_t kReiserFSSuperblock = 65536;
inline constexpr uint64_t kReiserFSJournal = 130 * kReiserFSBlock;
inline constexpr uint64_t kReiserFSJournalHeader = 4095 * kReiserFSBlock;
inline constexpr uint64_t kReiserFSSecondBitmap = 4096 * kReiserFSBlock;
inline constexpr uint64_t kReiserFSRoot = 4097 * kReiserFSBlock;

inline resizer::PartitionInformation Describe(ReiserFSMemoryDisk* disk) {
  resizer::PartitionInformation info;
  info.disk = disk;
  info.sectorSize = 512;
  info.size = disk->GetSize();
  info.allowedTypes = resizer::kAllTypes;
  return info;
}

// The formatted volume, made once.
inline const std::vector<uint8_t>& ReiserFSBase() {
  static const std::vector<uint8_t> base = [] {
    ReiserFSMemoryDisk disk(std::vector<uint8_t>(kReiserFSVolumeBytes));
    resizer::PartitionInformation out = Describe(&disk);
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsReiserFS;
    resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target, nullptr,
                        &out, nullptr);
    return disk.bytes;
  }();
  return base;
}

// Lays `size` input bytes at `at` (cut at the volume's end) over the base.
inline std::vector<uint8_t> ReiserFSWith(uint64_t at, const uint8_t* data, size_t size) {
  std::vector<uint8_t> volume = ReiserFSBase();
  if (at < volume.size())
    std::memcpy(volume.data() + at, data, std::min<size_t>(size, volume.size() - at));
  return volume;
}

inline void RunReiserFS(std::vector<uint8_t> volume) {
  ReiserFSMemoryDisk disk(std::move(volume));
  resizer::PartitionInformation source = Describe(&disk);
  resizer::PartitionInformation output = source;
  resizer::Bitmap bitmap;
  Fdisk::JournalReplayDisk* replay = nullptr;
  resizer::ExecuteRequest check;
  check.flags = resizer::kDetectSource | resizer::kReadSourceStructures | resizer::kGetUsedBitmap |
                resizer::kSaveSourceInfo | resizer::kMakeReplayDisk;
  check.source = &source;
  check.output = &output;
  check.bitmap = &bitmap;
  check.replayDisk = &replay;
  const Common::Error checked = resizer::RunRequest(check);
  std::unique_ptr<Fdisk::JournalReplayDisk> owned(replay);
  if (checked) return;

  // A copy into a second volume rewrites every node's block numbers.
  ReiserFSMemoryDisk copy(std::vector<uint8_t>(disk.bytes.size()));
  resizer::PartitionInformation from = Describe(&disk);
  resizer::PartitionInformation to = Describe(&copy);
  resizer::TargetParameters target;
  target.destinationType = resizer::kFsReiserFS;
  resizer::RunRequest(
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination, &target,
      &from, &to, nullptr);

  if (owned) {
    uint8_t sector[512];
    for (uint64_t s = 0; s < owned->GetSize(); s += 61)
      owned->IoOp(Fdisk::SimpleDisk::kRead, s, sector, 1);
    owned->Commit();
  }
  const char16_t kLabel[] = u"fuzzed label \u00e9\u00e9";
  std::copy(std::begin(kLabel), std::end(kLabel), target.label);
  target.labelGiven = 1;
  resizer::PartitionInformation again = Describe(&disk);
  resizer::PartitionInformation labelled = again;
  resizer::RunRequest(resizer::kDetectSource | resizer::kSetLabel, &target, &again, &labelled,
                      nullptr);
}

}  // namespace fuzzing
