// Helpers of the HFS Plus tests: the journal fixtures of
// testing/hfsplus/hfsplus_fixtures.py, a request that reads a volume's
// description through the processors, and the peer tools' answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "fs/framework/fs_test_support.h"
#include "fs/framework/read_volume.h"
#include "support/source_paths.h"

namespace hfstest {

// Builds the fixture `variant` into `path`; its key=value description.
inline fstest::RunResult MakeFixture(const std::string& path, const std::string& variant,
                                     bool hfsx = false) {
  return fstest::Run("python3 '" + TestSupport::SourcePath("testing/hfsplus/hfsplus_fixtures.py") +
                     "' '" + path + "' --variant " + variant + (hfsx ? " --hfsx" : ""));
}

// What a read of the volume's structures reports, with its label as text.
struct VolumeRead : fstest::VolumeRead {
  std::string label;
};

inline VolumeRead ReadVolume(const std::string& path, uint64_t offset = 0,
                             int32_t sectorSize = 512) {
  VolumeRead r{fstest::ReadVolume(path, {.offset = offset, .sectorSize = sectorSize}), ""};
  r.label = fstest::LabelText(r.info);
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

// A processor's report of damage as "0xCODE message [check]": the code and
// fixed message of its error class and the check that failed, which the
// processor keeps as the function of the throw's place.
inline std::string Reported(const Common::Error& e) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(e.Code()));
  const char* check = e.Record() != nullptr && e.Record()->function ? e.Record()->function : "";
  return std::string(code) + " " + fstest::Text(e) + " [" + check + "]";
}

// The result and message keys ov_fsproc prints, from "0xCODE message".
struct Said {
  std::string result, message;
};
inline Said SplitSaid(const std::string& said) {
  const size_t space = said.find(' ');
  if (space == std::string::npos) return {said, ""};
  return {said.substr(0, space), said.substr(space + 1)};
}

// `count` bytes of a file from `offset` (zeros past its end).
inline std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, uint64_t count) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> bytes(count);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return bytes;
}

// Big-endian fields of an image file, read and written in place.
inline uint32_t Be32At(const std::string& path, uint64_t at) {
  return Common::LoadBe32(FileBytes(path, at, 4).data());
}
inline uint16_t Be16At(const std::string& path, uint64_t at) {
  return Common::LoadBe16(FileBytes(path, at, 2).data());
}
inline void Patch(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void PatchBe16(const std::string& path, uint64_t at, uint16_t v) {
  Patch(path, at, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
inline void PatchBe32(const std::string& path, uint64_t at, uint32_t v) {
  Patch(path, at,
        {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
         static_cast<uint8_t>(v)});
}

// Builds the fixture with an attributes file (`attributes`: held, lost-fork,
// lost-extents). The builder leaves every clump size zero, which
// fsck.hfsplus takes for the other special files but not for the
// attributes file: that one's is set to its blocks, in both headers.
inline bool MakeAttributesFixture(const std::string& path, const std::string& attributes) {
  if (fstest::Run("python3 '" + TestSupport::SourcePath("testing/hfsplus/hfsplus_fixtures.py") +
                  "' '" + path + "' --variant clean --attributes " + attributes)
          .exitCode != 0)
    return false;
  constexpr uint64_t kFork = 1024 + 352;  // the attributes file's fork in the header
  const uint64_t bytes = uint64_t{Be32At(path, kFork + 12)} * Be32At(path, 1024 + 40);
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const uint64_t end = static_cast<uint64_t>(f.tellg());
  for (const uint64_t header : {uint64_t{1024}, end - 1024})
    PatchBe32(path, header - 1024 + kFork + 8, static_cast<uint32_t>(bytes));
  return true;
}

// Whether Debian's hfsprogs (fsck.hfsplus, mkfs.hfsplus) are installed.
inline bool HaveHfsprogs() {
  return fstest::Run("command -v fsck.hfsplus mkfs.hfsplus").exitCode == 0;
}

// What fsck.hfsplus -fn says of a volume: clean, and its words.
struct Fsck {
  bool clean = false;
  std::string said;
};
inline Fsck RunFsck(const std::string& image) {
  const fstest::RunResult r = fstest::Run("fsck.hfsplus -fn '" + image + "' 2>&1");
  return {r.exitCode == 0 && r.out.find("appears to be OK") != std::string::npos, r.out};
}

}  // namespace hfstest
