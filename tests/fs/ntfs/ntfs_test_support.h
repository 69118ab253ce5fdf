// Helpers of the NTFS tests: a processor with geometry but no disk, error
// capture, and test volumes made by mkntfs and filled by ntfscp and
// ov_ntfs_populate.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/partition_information.h"
#include "fs/ntfs/ntfs_processor.h"
#include "support/shell.h"
#include "support/source_paths.h"

namespace ntfstest {

// The code of the Common::Error `f` throws; 0 when it throws none.
template <typename F>
uint32_t CodeOf(F f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// A processor that knows a geometry (512-byte sectors, 1024-byte records)
// without a disk, for the record layer over buffers.
inline std::unique_ptr<resizer::NTFSProcessor> GeometryOnly(uint32_t sectorsPerCluster = 8,
                                                            uint64_t clusters = 4096,
                                                            uint64_t records = 64,
                                                            int32_t sectorSize = 512) {
  auto p = std::make_unique<resizer::NTFSProcessor>();
  resizer::PartitionInformation info;
  info.sectorSize = sectorSize;
  info.sectorsPerBlock = sectorsPerCluster;
  info.blockCount = clusters;
  info.fsSize = info.size = clusters * sectorsPerCluster;
  info.processorWords2[16] = 1024;
  info.processorWords2[17] = records;
  p->LoadInformation(&info);
  return p;
}

// Runs a program of the system; its exit status and standard output.
inline TestSupport::ProgramRun Tool(const std::vector<std::string>& argv) {
  return TestSupport::RunProgram(argv);
}

// A fresh NTFS image of `bytes` bytes with `clusterBytes` clusters.
inline bool MakeVolume(const std::string& path, uint64_t bytes, uint32_t clusterBytes,
                       const std::string& label = "") {
  std::vector<std::string> argv = {
      "sh", "-c",
      "rm -f '" + path + "' && truncate -s " + std::to_string(bytes) + " '" + path +
          "' && mkntfs -F -f -q -c " + std::to_string(clusterBytes) +
          (label.empty() ? "" : " -L '" + label + "'") + " '" + path + "' >/dev/null 2>&1"};
  return Tool(argv).status == 0;
}

// ov_ntfs_populate IMAGE ARGS...
inline bool Populate(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), {TestSupport::BinaryPath("ov_ntfs_populate"), path});
  return Tool(args).status == 0;
}

// The record number of `name` in directory `dir` as ntfsls -i shows it; all
// ones when it is not listed.
inline uint64_t RecordOf(const std::string& image, const std::string& name,
                         const std::string& dir = "/") {
  const std::string out = Tool({"ntfsls", "-f", "-i", "-p", dir, image}).out;
  for (const std::string& line : TestSupport::Lines(out)) {
    const size_t first = line.find_first_not_of(' ');
    const size_t space = line.find(' ', first);
    if (first == std::string::npos || space == std::string::npos) continue;
    if (line.substr(space + 1) == name) return std::stoull(line.substr(first, space - first));
  }
  return ~uint64_t{0};
}

// Key=value output of ov_fsproc.
struct FsProcRun {
  int status = -1;
  std::map<std::string, std::string> keys;
};
inline FsProcRun FsProc(std::vector<std::string> args) {
  args.insert(args.begin(), TestSupport::BinaryPath("ov_fsproc"));
  TestSupport::ProgramRun run = Tool(args);
  FsProcRun r;
  r.status = run.status;
  for (const std::string& line : TestSupport::Lines(run.out)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && r.keys.count(line.substr(0, eq)) == 0)
      r.keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// Extracts the volume a copy placed into `image` (its offset= and size=)
// into the image file `result`, for the tools that read a volume from its
// file's start to its end.
inline void ExtractPlaced(const FsProcRun& run, const std::string& image,
                          const std::string& result) {
  const uint64_t at = std::stoull(run.keys.at("offset"));
  const uint64_t bytes = std::stoull(run.keys.at("size"));
  Tool({"sh", "-c",
        "dd if='" + image + "' of='" + result + "' bs=512 skip=" + std::to_string(at / 512) +
            " count=" + std::to_string(bytes / 512) + " status=none"});
}

// The ntfscat md5 of each file.
inline std::map<std::string, std::string> Digests(const std::string& image,
                                                  const std::vector<std::string>& files) {
  std::map<std::string, std::string> out;
  for (const std::string& f : files)
    out[f] = TestSupport::Md5OfOutput({"ntfscat", "-f", image, f}).out;
  return out;
}

// A minimised copy in `image` with `clusterBytes` clusters: its free
// clusters. The copy has ended the image with the volume (the backup boot
// sector after its last cluster), so the tools that read a volume to its
// file's end judge the file as written; that size in `bytes` when asked.
inline uint64_t MinimisedFreeClusters(const std::string& image, uint32_t clusterBytes,
                                      uint64_t* bytes = nullptr) {
  const uint64_t clusters = std::stoull(FsProc({"detect", image}).keys["blocks"]);
  const uint64_t used = std::stoull(FsProc({"bitmap", image, "--mode", "1"}).keys["used_blocks"]);
  const uint64_t size = clusters * clusterBytes + 512;
  EXPECT_EQ(std::filesystem::file_size(image), size) << image;
  if (bytes != nullptr) *bytes = size;
  return clusters - used;
}

// ntfsresize -i checks the volume, accounts its clusters and then advises a
// smaller size; on a volume without a free cluster that advice ends with
// "Volume is full" and status 1 after the checks passed.
inline void ExpectNtfsresizeAccepts(const std::string& image, uint64_t freeClusters) {
  const TestSupport::ProgramRun info = Tool({"sh", "-c", "ntfsresize -i -f '" + image + "' 2>&1"});
  if (freeClusters == 0 && info.status != 0) {
    EXPECT_NE(info.out.find("Collecting resizing constraints"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Volume is full"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("ERROR"), info.out.rfind("ERROR")) << info.out;
  } else {
    EXPECT_EQ(info.status, 0) << info.out;
  }
}

// A copy into `cluster`-byte clusters with `freeClusters` free: the peers
// and our whole check accept it, it has that cluster size, and `files` read
// back as `digests` with the tree listed as `listing`.
inline void ExpectCopyKeepsFiles(const std::string& image, const std::string& cluster,
                                 uint64_t freeClusters, const std::vector<std::string>& files,
                                 const std::map<std::string, std::string>& digests,
                                 const std::string& listing) {
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out;
  ExpectNtfsresizeAccepts(image, freeClusters);
  EXPECT_EQ(FsProc({"check", image, "--full"}).keys["verdict"], "clean");
  EXPECT_NE(Tool({"ntfsinfo", "-m", "-f", image}).out.find("Cluster Size: " + cluster + "\n"),
            std::string::npos);
  EXPECT_EQ(Digests(image, files), digests);
  EXPECT_EQ(Tool({"ntfsls", "-f", "-R", image}).out, listing);
}

// ntfsfix -n, ntfsresize -i -f and our own whole check accept the volume.
inline void ExpectPeersAccept(const std::string& image) {
  const TestSupport::ProgramRun fix = Tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.status, 0) << fix.out;
  const TestSupport::ProgramRun info = Tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_EQ(FsProc({"check", image, "--full"}).keys["verdict"], "clean");
}

// A processor placed on an image file, its boot sector read.
struct PlacedProcessor {
  std::unique_ptr<Fdisk::FileDisk> disk;
  std::unique_ptr<resizer::NTFSProcessor> processor;

  Common::Error Open(const std::string& path, bool writable) {
    Common::Error error;
    disk = Fdisk::FileDisk::Open(path, 512, writable, &error);
    if (!disk) return error;
    processor = std::make_unique<resizer::NTFSProcessor>();
    try {
      processor->SetPlacement(disk.get(), 512, 0, disk->GetSize(), nullptr, 0);
      processor->ReadSuperblock();
    } catch (const Common::Error& e) {
      return e;
    }
    return Common::NoError();
  }
};

// Resizes the volume of `source` with the processors themselves into the
// first `bytes` bytes of `target` (the same file: in place; another: a new
// image of that size) with clusters of `clusterBytes` (0: the source's);
// the destination's count of attribute-list sectors that name later
// extents, as it would be saved.
inline uint64_t ResizeWith(const std::string& source, const std::string& target, uint64_t bytes,
                           uint32_t clusterBytes = 0) {
  const bool inPlace = source == target;
  if (!inPlace && Tool({"truncate", "-s", std::to_string(bytes), target}).status != 0) {
    ADD_FAILURE() << "cannot make " << target;
    return 0;
  }
  Common::Error error;
  auto from = Fdisk::FileDisk::Open(source, 512, true, &error);
  EXPECT_TRUE(from != nullptr);
  std::unique_ptr<Fdisk::FileDisk> to;
  if (!inPlace) {
    to = Fdisk::FileDisk::Open(target, 512, true, &error);
    EXPECT_TRUE(to != nullptr);
  }
  if (!from || (!inPlace && !to)) return 0;
  resizer::NTFSProcessor src, dst;
  try {
    src.SetPlacement(from.get(), 512, 0, from->GetSize(), nullptr, 0);
    src.ReadSuperblock();
    src.ReadControlStructures(0, nullptr);
    dst.SetPlacement(inPlace ? from.get() : to.get(), 512, 0, bytes / 512, nullptr, 0);
    resizer::TargetParameters parameters;
    parameters.destinationType = resizer::kFsNTFS;
    parameters.sectorsPerBlock = static_cast<int32_t>(clusterBytes / 512);
    dst.CalculateParameters(&parameters, &src);
    dst.Resize(&src);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << std::hex << e.Code();
  }
  return dst.IndexStatistic(6);
}

// The same count as a whole check of the volume finds it.
inline uint64_t CheckedListSectors(const std::string& image) {
  PlacedProcessor placed;
  EXPECT_FALSE(placed.Open(image, false));
  if (!placed.processor) return ~uint64_t{0};
  placed.processor->ReadControlStructures(0, nullptr);
  return placed.processor->IndexStatistic(6);
}

}  // namespace ntfstest
