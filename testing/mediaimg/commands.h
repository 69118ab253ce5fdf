// The commands of ov_mediaimg and the local files they use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"

namespace MediaImg {

struct BuildOptions {
  std::string out;
  std::string dir;
  std::string boot;
  bool bootPatch = false;
  bool udf = true;
  std::string disk;
  std::vector<std::string> fatFiles;
  std::string special;     // DEST=FILE, streamed after the session's other data
  int64_t specialMax = 0;  // DEST=SOURCE, in the FAT boot image and the tree
  bool efi = false;
  std::string hybrid;
  std::string previous;
  uint32_t previousStart = 0;
  bool hasStart = false;
};

struct FatOptions {
  std::string out;
  bool floppy = false;
  std::vector<std::string> files;  // [DEST=]SOURCE
};

struct ListOptions {
  std::string image;
  uint32_t start = 0;
  bool udf = true;
};

int Build(const BuildOptions& options);
int Fat(const FatOptions& options);
int List(const ListOptions& options);

// A local file opened for reading (null with `error` set on failure).
std::unique_ptr<ri_file> OpenInput(const std::string& path, Common::Error* error);
std::unique_ptr<rio_file> OpenInputOutput(const std::string& path, Common::Error* error);

// Prints error=0x..., message=..., the path and check the error names and
// the system's reason (reason=) it carries, and returns 1.
int ReportError(const Common::Error& error);

// An output file that leaves holes where whole 2048-byte sectors are zero, so
// that images of sparse sources stay sparse; only a regular file gets holes
// (a device is written whole). Writes start at `offset`; errors name `path`.
class SparseOutput : public o_file {
 public:
  SparseOutput(int fd, int64_t offset, std::string path, bool sparse)
      : fd_(fd), pos_(offset), path_(std::move(path)), sparse_(sparse) {}
  ~SparseOutput() override;
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Extends a regular file over a trailing hole.
  void Flush() override;

 private:
  int fd_;
  int64_t pos_;
  std::string path_;
  bool sparse_;
};

// The image a command writes. A regular file (or a new one) is written under
// a temporary name in its folder and renamed over `path` only once it is
// whole and flushed, so that a failed run leaves what stood there before and
// an image read by the same run (--previous) is read whole before it is
// replaced. A device or other non-regular file named as output is written in
// place and never removed.
class ImageFile {
 public:
  explicit ImageFile(std::string path) : path_(std::move(path)) {}
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens the output; false with `error` naming `path` and the system's
  // reason. `input`, when not empty, is a file this run reads: a device
  // output that is that very file is refused (it cannot be staged).
  bool Create(Common::Error* error, const std::string& input = std::string());
  // An output writing from byte `offset`.
  SparseOutput Output(int64_t offset) const { return SparseOutput(fd_, offset, path_, regular_); }
  // Flushes the image and puts it in place; false with `error` when that
  // fails (the temporary file is then removed).
  bool Commit(Common::Error* error);

 private:
  std::string path_;
  std::string target_;  // where a staged image goes: `path_`, or the file a link names
  std::string staged_;  // the temporary name while the image is written
  std::string folder_;  // the folder of `target_`, made durable after the rename
  int fd_ = -1;
  bool regular_ = false;
  bool sync_ = false;  // flushed before Commit succeeds (files and block devices)
  mode_t mode_ = 0;
  bool keepOwner_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace MediaImg
