// Shared part of the ReiserFS harnesses: a small volume of 512-byte blocks
// formatted once by the processor itself (journal up to block 4095, the
// second bitmap block at 4096, the root leaf at 4097), over which each
// harness lays its input; then the check, the used-block bitmap, the journal
// replay disk with its commit, the label and a copy into a second volume
// run on it. Every outcome must be a result or a clear error.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fs/framework/bitmap.h"
#include "fs/framework/request.h"
#include "fs/framework/simple_disk.h"

namespace fuzzing {

// A volume of 512-byte sectors: a shared base image (or zeros) with the
// sectors written or patched since kept apart, so that no run copies the
// whole volume.
class ReiserFSMemoryDisk : public Fdisk::SimpleDisk {
 public:
  ReiserFSMemoryDisk(const std::vector<uint8_t>* base, uint64_t bytes) : base_(base) {
    sectorSize = 512;
    size = bytes / 512;
  }
  Common::Error IoOp(int32_t op, uint64_t first, void* buffer, uint64_t count) override {
    if (count > size || first > size - count || buffer == nullptr)
      return Common::Error(0x40001, u"Error occurred while reading the file.", OV_PLACE("IoOp"));
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i, bytes += 512) {
      if (op == kRead)
        ReadSector(first + i, bytes);
      else
        WriteSector(first + i, bytes);
    }
    return Common::NoError();
  }
  void ReadSector(uint64_t s, uint8_t* out) const {
    auto it = changed_.find(s);
    if (it != changed_.end())
      std::memcpy(out, it->second.data(), 512);
    else if (base_ != nullptr && (s + 1) * 512 <= base_->size())
      std::memcpy(out, base_->data() + s * 512, 512);
    else
      std::memset(out, 0, 512);
  }
  void WriteSector(uint64_t s, const uint8_t* in) {
    // Zeros over zeros are not kept: formatting zeroes a whole journal.
    const bool zero = std::all_of(in, in + 512, [](uint8_t b) { return b == 0; });
    if (zero && base_ == nullptr) {
      changed_.erase(s);
      return;
    }
    std::memcpy(changed_[s].data(), in, 512);
  }
  // Lays `n` bytes at byte `at`, cut at the volume's end.
  void Patch(uint64_t at, const uint8_t* data, size_t n) {
    for (size_t done = 0; done < n && (at + done) / 512 < size;) {
      uint8_t sector[512];
      const uint64_t s = (at + done) / 512;
      ReadSector(s, sector);
      const size_t k = std::min<size_t>(n - done, 512 - (at + done) % 512);
      std::memcpy(sector + (at + done) % 512, data + done, k);
      std::memcpy(changed_[s].data(), sector, 512);
      done += k;
    }
  }
  // The whole volume, base and changes.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(size * 512);
    for (uint64_t s = 0; s < size; ++s) ReadSector(s, out.data() + s * 512);
    return out;
  }

 private:
  const std::vector<uint8_t>* base_;
  std::map<uint64_t, std::array<uint8_t, 512>> changed_;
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
    ReiserFSMemoryDisk disk(nullptr, kReiserFSVolumeBytes);
    resizer::PartitionInformation out = Describe(&disk);
    resizer::TargetParameters target;
    target.destinationType = resizer::kFsReiserFS;
    resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target, nullptr,
                        &out, nullptr);
    return disk.Bytes();
  }();
  return base;
}

// A volume over the formatted base.
inline std::unique_ptr<ReiserFSMemoryDisk> ReiserFSVolume() {
  return std::make_unique<ReiserFSMemoryDisk>(&ReiserFSBase(), kReiserFSVolumeBytes);
}

inline void RunReiserFS(ReiserFSMemoryDisk& disk) {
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
  ReiserFSMemoryDisk copy(nullptr, kReiserFSVolumeBytes);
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
