// The optical session image builder: prepares the image of one session of a
// multisession disc. It holds the tree of files written in this session next
// to the files earlier sessions already hold, optional El Torito boot images,
// an optional FAT boot image built on the fly, and at most one special file
// whose bytes are streamed after everything else. BurnEx lays the session out
// (ISO 9660, Joliet, optionally UDF and a hybrid partition table) and writes
// it sequentially to an output; Write and Flush then stream the special file
// and close the session. LoadPreviousSession reads the directories of the
// disc's last session back into the tree as old files.
//
// Failures are stored in the builder's error slot; once it holds one every
// operation does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/file.h"
#include "media/cd_image_file.h"
#include "media/fat_image_builder.h"

// Sectors of a session whose structures reach `usedSectors` sectors: at
// least 608, with 160 sectors of run-out, in multiples of 32.
uint32_t SessionLengthFor(uint64_t usedSectors);

class CDImageBuilder : public virtual file_object {
 public:
  virtual void AddFile(std::unique_ptr<si_file> source, const WString& path, uint32_t flags) = 0;
  ~CDImageBuilder() override;
};

// AddFile cases (flags & 0xF) and the boot bits.
enum : uint32_t {
  kAddTreeFile = 1,
  kAddFatOnly = 2,
  kAddFatAndTree = 3,
  kAddBootImage = 4,
  kAddDiskImage = 8,
  kBootPatchOrMbr = 0x10,  // boot image: patch its sector; disk image: hybrid MBR
  kBootEfi = 0x20,         // EFI catalog entry; alone: protective MBR with GPT
};

class CDImageBuilderISO : public CDImageBuilder, public o_file {
 public:
  CDImageBuilderISO(bool udf, bool hybrid);
  ~CDImageBuilderISO() override;

  // Takes ownership of `source` in every outcome.
  void AddFile(std::unique_ptr<si_file> source, const WString& path, uint32_t flags) override;
  void AddSpecialFile(const WString& path, int64_t minSize, int64_t maxSize);
  void RemoveSpecialFile();
  void Remove(const WString& path);
  void Rename(const WString& from, const WString& to);

  // Writes the session from its start sector `sessionStart` to `out`, which
  // the session may fill up to `sessionEnd`. With a special file the session
  // stays open for Write and Flush.
  void BurnEx(o_file* out, uint32_t sessionStart, uint32_t sessionEnd);
  // Streams the special file; bytes beyond its maximum are refused.
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Closes the special file and the session.
  void Flush() override;

  uint32_t CountSessionSectors(bool withData);
  uint32_t GetTrackSize(uint32_t freeSectors);
  uint32_t GetSpecialFileRoom(uint32_t bytes);

  // Reads the directories of the session that `reader` is positioned at.
  void LoadPreviousSession(rio_file* reader);
  // How far the ISO 9660 volume at the start of the disc reaches, in sectors.
  static Common::Error GetEmulatedSessionSize(rio_file& reader, uint32_t& sectors);

  CDImageDir& Root() { return *root; }
  uint32_t BootCatalog() const { return bootCatalog; }

  bool udf;
  bool hybrid;
  uint32_t bootFlags = 0;
  std::unique_ptr<CDImageDir> root;
  CDImageSpecialFile* specialFile = nullptr;
  std::unique_ptr<CDImageNormalFile> bootImage;
  std::unique_ptr<CDImageNormalFile> diskImage;
  std::unique_ptr<FATImageBuilder> fatBuilder;
  bool modified = false;
  uint32_t bootLoadSectors = 0;
  uint32_t bootCatalog = 0;
  uint32_t sessionSectors = 0;
  WString volumeName = u"Quandor Media";

 private:
  void Fail(Common::ErrorCode code, const char* function);
  // Stores `code` naming `path` and, when given, the rule it broke.
  void FailFor(Common::ErrorCode code, const char* function, const WString& path,
               const char* check = nullptr);
  void AddTreeFile(std::unique_ptr<si_file> source, const WString& path, uint32_t flags);
  void AddBootImage(std::unique_ptr<si_file> source, uint32_t flags);
  void AddDiskImage(std::unique_ptr<si_file> source);

  // Layout (cd_image_layout.cc): sorts the trees, sizes their directories and
  // builds the breadth-first chains; then assigns sectors.
  void LayoutTrees();
  uint32_t AllocateTrees(uint32_t sessionStart);
  uint32_t AllocateData(uint32_t next, bool countOnly);
  bool AllocateSession(uint32_t sessionStart, uint32_t sessionEnd);
  // Refuses, before anything is written, a tree the structures cannot hold:
  // a name past the one-byte record length, a path-table parent number past
  // 16 bits, a file or directory longer than its UDF file entry describes.
  bool CheckTreeLimits();
  // UDF positions of every directory block from `start`; gives udfEnd.
  uint32_t AssignUdfPositions(uint32_t start);

  // Writing (cd_image_burn.cc, cd_image_udf.cc).
  bool Emit(o_file& out, const void* data, uint64_t size);
  bool WriteSystemArea(o_file& out);
  bool WriteVolumeDescriptors(o_file& out);
  bool WriteIsoTree(o_file& out);
  bool WriteJolietTree(o_file& out);
  bool WriteBootData(o_file& out);
  bool WriteBackupGpt(o_file& out);
  bool WriteUdfTail(o_file& out, uint32_t sessionStart);
  bool PadSession(o_file& out, uint32_t sectorsWritten);
  // The backup GPT as the session's last sectors, when it goes there.
  bool WriteTrailingGpt(o_file& out);
  void CloseOutput(o_file& out);

  // Layout results kept from BurnEx for Flush.
  uint32_t sessionStart_ = 0;
  std::vector<CDImageDir*> jolietChain_;
  std::vector<CDImageDir*> isoChain_;
  uint32_t isoTableBytes_ = 0;
  uint32_t jolietTableBytes_ = 0;
  uint32_t isoTableSectors_ = 0;
  uint32_t jolietTableSectors_ = 0;
  uint32_t dataStart_ = 0;
  uint32_t dataEnd_ = 0;
  uint32_t udfEnd_ = 0;
  uint32_t metaEnd_ = 0;
  uint32_t reserve_ = 0;
  uint32_t gptLastLba_ = 0;
  bool withGpt_ = false;
  bool gptAtEnd_ = false;           // backup GPT in the session's last 9 sectors
  std::vector<uint8_t> gptBackup_;  // the 9 sectors written after the file data
};
