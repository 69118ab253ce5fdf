// FATImageBuilder: a FAT12 or FAT16 volume image made from a set of files and
// read out as a sized input file whose bytes are produced while it is read.
// Nothing is staged on disk: each source is read only when the stream reaches
// its data, a chunk at a time. The optical session builder uses it for the
// FAT boot image of a disc.
//
// The image is as small as its contents allow (one reserved sector, the FAT
// copies, a root area and exactly the clusters needed), or in floppy mode a
// 1.44 MB or 2.88 MB floppy image. Names are 8.3 names only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/file.h"

class FATImageBuilder : public si_file {
 public:
  // `fatCount` is clamped to 1..2; `clusterBytes` (a power of two from 512 to
  // 65536) is the first cluster size tried, unless `floppy`.
  FATImageBuilder(uint32_t fatCount, bool floppy, bool templateFlag, uint32_t clusterBytes);
  ~FATImageBuilder() override;

  // Takes ownership of `source`. `position`, when given, receives the file's
  // first 512-byte sector inside the image whenever a layout is made.
  void AddFile(std::unique_ptr<si_file> source, const WString& path, uint32_t* position);

  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  // Lays out if needed; the image size in bytes (0 when no layout fits).
  int64_t Size() override;
  // Not supported: the image is read once.
  void Rewind() override;

  // What the layout chose, for tests and the driver.
  uint32_t ClusterCount() const { return clusterCount_; }
  uint32_t ClusterSectors() const { return clusterSectors_; }
  uint32_t TotalSectors() const { return totalSectors_; }

 private:
  struct Node;
  struct FileNode;
  struct DirNode;

  // Stores `code` naming `path` and the rule it broke.
  void Refuse(Common::ErrorCode code, const char* function, const WString& path,
              const char* check = nullptr);
  Node* CreateDirectoryStructure(const WString& path, WString* leaf);
  void Layout();
  // Records that no layout fits, and why, in the error slot.
  void NoLayout(const char* why);
  bool LayoutWith(uint32_t sectorsPerCluster, uint32_t* count, uint32_t* total);
  uint64_t Needed(uint32_t sectorsPerCluster) const;
  void AssignClusters();
  void BuildBootSector();
  void BuildFat();
  bool NextSection();
  bool NextSectionOf(DirNode& dir);
  void BuildDirectoryBlock(DirNode& dir);
  void SetTimeStamp();

  // The section being read out: a fixed buffer, or a file's data streamed
  // from its source (`streamFile`) with `streamLeft` bytes to go.
  uint64_t sectionLength_ = 0;
  uint64_t sectionPos_ = 0;
  std::vector<uint8_t> buffer_;
  FileNode* streamFile_ = nullptr;
  uint64_t streamRead_ = 0;
  bool floppy_;
  bool templateFlag_;  // which boot template; both carry the same stub
  uint32_t firstClusterSectors_;
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  int state_ = 0;
  std::unique_ptr<DirNode> root_;
  uint32_t fatCount_;
  uint32_t clusterCount_ = 0;
  uint32_t clusterSectors_ = 0;
  uint32_t fatSectors_ = 0;
  uint32_t rootSectors_ = 0;
  uint32_t totalSectors_ = 0;
  uint64_t produced_ = 0;  // bytes of the image read out so far
};

// The 11-byte 8.3 form of a name (blank-padded, upper-cased), or false.
bool ToShortName(const WString& name, std::array<char, 11>* out);
