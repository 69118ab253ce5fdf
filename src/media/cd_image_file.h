// The entries of an optical session's directory tree: files added in this
// session, files that earlier sessions already hold on the disc, files that
// live inside the FAT boot image, the one streamed special file, and the
// directories. The session writer lays them out and writes them; the
// previous-session reader fills the tree with old files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/wstring.h"
#include "file/file.h"

// A time stamp in the 12-byte UDF form: type 1 with the offset from UTC in
// minutes (12-bit two's complement) in `typeAndZone`, then the local time.
struct CDImageTimestamp {
  uint16_t typeAndZone = 0;
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t centiseconds = 0;
  uint8_t hundredsOfMicroseconds = 0;
  uint8_t microseconds = 0;

  // The offset from UTC in minutes, sign-extended from 12 bits.
  int ZoneMinutes() const;
  // Now, in local time, with the local offset as zone.
  static CDImageTimestamp Now();
};

// GetKind results.
enum CDImageKind : uint32_t {
  kCDImageOld = 0,
  kCDImageNormal = 1,
  kCDImageFat = 2,
  kCDImageSpecial = 3,
  kCDImageSpecialUdf = 4,
  kCDImageDirectory = 5,
};

class CDImageDir;

class CDImageFile {
 public:
  CDImageFile(WString name, const CDImageTimestamp& stamp);
  virtual ~CDImageFile();
  CDImageFile(const CDImageFile&) = delete;
  CDImageFile& operator=(const CDImageFile&) = delete;

  virtual CDImageKind GetKind() const = 0;
  bool IsDir() const { return GetKind() == kCDImageDirectory; }

  WString name;           // Unicode name; empty for the root, boot and disk images
  std::string isoName;    // ISO 9660 name, empty when it has none; root: "\0"
  int64_t size = 0;       // bytes; a directory's Joliet directory size
  uint32_t extent = 0;    // absolute sector of the data; a directory's Joliet extent
  uint32_t udfEntry = 0;  // absolute sector of its UDF file entry
  CDImageTimestamp timestamp;
};

// A file of this session whose bytes are read from its source at write time.
class CDImageNormalFile : public CDImageFile {
 public:
  // Reads the source's size once; a source error stays in the source.
  CDImageNormalFile(WString name, std::unique_ptr<si_file> source, const CDImageTimestamp& stamp);
  CDImageKind GetKind() const override { return kCDImageNormal; }
  // Streams the source to `out` in 64 KiB chunks padded to whole sectors.
  // Source errors are the result; output errors stay in `out`.
  virtual Common::Error WriteData(o_file& out);
  // Sees the first 2048-byte block of the data before it is written.
  virtual void PatchFirstBlock(uint8_t* block) {}

  std::unique_ptr<si_file> source;
};

// The El Torito no-emulation boot image that carries its own sector number
// at bytes 12 to 15.
class CDImageBoot : public CDImageNormalFile {
 public:
  using CDImageNormalFile::CDImageNormalFile;
  void PatchFirstBlock(uint8_t* block) override;
};

// A file whose data lies inside the FAT boot image.
class CDImageFATFile : public CDImageFile {
 public:
  using CDImageFile::CDImageFile;
  CDImageKind GetKind() const override { return kCDImageFat; }
  uint32_t fatPosition = 0;  // first 512-byte sector inside the FAT image
};

// A file already on the disc.
class CDImageOldFile : public CDImageFile {
 public:
  using CDImageFile::CDImageFile;
  CDImageKind GetKind() const override { return kCDImageOld; }
  bool entryWritten = false;  // its UDF file entry lies on the disc at udfEntry
};

// The file whose bytes the caller streams after the session's other data.
class CDImageSpecialFile : public CDImageFile {
 public:
  using CDImageFile::CDImageFile;
  CDImageKind GetKind() const override { return udf ? kCDImageSpecialUdf : kCDImageSpecial; }

  CDImageDir* parent = nullptr;
  int64_t minSize = 0;
  int64_t maxSize = 0;  // kept in `size` until the file is closed
  int64_t written = 0;
  int64_t roomThreshold = 0;
  o_file* output = nullptr;
  bool udf = false;
};

class CDImageDir : public CDImageFile {
 public:
  CDImageDir(WString name, CDImageDir* parent, const CDImageTimestamp& stamp);
  CDImageKind GetKind() const override { return kCDImageDirectory; }

  // The child named `name` without regard to ASCII letter case, or null.
  CDImageFile* Find(const WString& name) const;
  // Index of `child` in children, or -1.
  int IndexOf(const CDImageFile* child) const;
  // Removes and destroys `child`.
  void Destroy(const CDImageFile* child);
  // Number of steps from this directory to the root.
  int Depth() const;
  // Writes the data of its files of this session and turns them, and its
  // FAT-image files, into old files, so that the tree describes the disc as
  // the next session finds it. Source errors are the result; output errors
  // stay in `out`.
  Common::Error WriteData(o_file& out);

  std::vector<std::unique_ptr<CDImageFile>> children;
  std::vector<CDImageFile*> isoChildren;  // those with an ISO name, by ISO name
  int64_t isoSize = 0;
  uint32_t isoExtent = 0;
  int64_t udfSize = 0;
  uint32_t jolietNumber = 0;
  uint32_t isoNumber = 0;
  CDImageDir* jolietNext = nullptr;
  CDImageDir* isoNext = nullptr;
  CDImageDir* parent;  // the root is its own parent
};

// The path from the root of the entry `name` in `dir` ("/a/b"), or of `dir`
// itself when `name` is empty; for error records.
WString CDImagePathOf(const CDImageDir& dir, const WString& name);

// True for a file that needs a UDF file entry in the session being written:
// every file but an old one whose entry already lies on the disc.
bool NeedsUdfEntry(const CDImageFile& file);

// An old file with the name, ISO name, size, extent, UDF entry and time
// stamp of `file`.
std::unique_ptr<CDImageOldFile> MakeOldFileLike(const CDImageFile& file);

// Names compared with a to z turned into A to Z, otherwise unit by unit.
bool CDImageNamesEqual(const WString& a, const WString& b);
