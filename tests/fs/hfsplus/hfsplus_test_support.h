// Helpers of the HFS Plus tests: the journal fixtures of
// testing/hfsplus/hfsplus_fixtures.py, a request that reads a volume's
// description through the processors, and the peer tools' answers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fs/framework/file_disk.h"
#include "fs/framework/fs_test_support.h"
#include "fs/framework/request.h"
#include "support/source_paths.h"

namespace hfstest {

// Builds the fixture `variant` into `path`; its key=value description.
inline fstest::RunResult MakeFixture(const std::string& path, const std::string& variant,
                                     bool hfsx = false) {
  return fstest::Run("python3 '" + TestSupport::SourcePath("testing/hfsplus/hfsplus_fixtures.py") +
                     "' '" + path + "' --variant " + variant + (hfsx ? " --hfsx" : ""));
}

// What a read of the volume's structures reports.
struct VolumeRead {
  Common::Error error;
  resizer::PartitionInformation info;
  std::string label;
};

inline VolumeRead ReadVolume(const std::string& path, uint64_t offset = 0,
                             int32_t sectorSize = 512) {
  VolumeRead r;
  std::unique_ptr<Fdisk::FileDisk> disk = Fdisk::FileDisk::Open(path, sectorSize, false, &r.error);
  if (!disk) return r;
  resizer::PartitionInformation source;
  source.disk = disk.get();
  source.sectorSize = sectorSize;
  source.start = offset / static_cast<uint64_t>(sectorSize);
  source.size = disk->GetSize() - source.start;
  source.allowedTypes = resizer::kAllTypes;
  r.info = source;
  r.error = resizer::RunRequest(
      resizer::kDetectSource | resizer::kReadSourceStructures | resizer::kSaveSourceInfo, nullptr,
      &source, &r.info, nullptr);
  for (int i = 0; i < resizer::kLabelUnits && r.info.label[i] != 0; ++i)
    r.label.push_back(static_cast<char>(r.info.label[i]));
  r.info.disk = nullptr;
  return r;
}

// The value of a "Name: value" line of a tool's output ("" when absent).
inline std::string Field(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + ":");
  if (at == std::string::npos) return "";
  size_t from = at + name.size() + 1;
  while (from < out.size() && (out[from] == ' ' || out[from] == '\t')) ++from;
  return out.substr(from, out.find('\n', from) - from);
}

// `count` bytes of a file from `offset` (zeros past its end).
inline std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(count);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return bytes;
}

}  // namespace hfstest
