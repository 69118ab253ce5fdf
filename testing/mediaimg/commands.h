// The commands of ov_mediaimg and the local files they use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"
#include "staged_output/run_files.h"
#include "staged_output/staged_output.h"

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

// A local file opened for reading (null with `error` naming the path and
// the system's reason on failure).
std::unique_ptr<ri_file> OpenInput(const std::string& path, Common::Error* error);
// An image only read (list, --previous), opened read-only as the previous
// session reader takes it.
std::unique_ptr<rio_file> OpenImageToRead(const std::string& path, Common::Error* error);

// A usage error: `why` (naming the argument) and where the usage is, on
// standard error, as every refusal of the command line says it; returns 2.
int UsageError(const std::string& why);

// Refuses an output that shares bytes with a file the run reads, or with
// another output, as a usage error naming both (2); one another process
// writes or has locked as a file refused, naming the holder (1); -1 when
// nothing is refused.
int RefuseSharedOutput(const StagedOutput::RunFiles& files);

// Prints error=0x..., message=..., the path and check the error names and
// the system's reason (reason=) it carries, and returns 1. `state`, when not
// empty, follows the message: what the failure left of the output.
int ReportError(const Common::Error& error, const std::string& state = "");

// An output file that leaves holes where whole 2048-byte sectors are zero, so
// that images of sparse sources stay sparse; only a regular file gets holes
// (a device is written whole). Writes start at `offset`; errors name `path`.
class SparseOutput : public o_file {
 public:
  // `written`, when not null, is set once a write put a byte on the
  // output; for an output written in place (not `sparse`) the first write
  // tried also arms the stop notice.
  SparseOutput(int fd, int64_t offset, std::string path, bool sparse, bool* written = nullptr)
      : fd_(fd), pos_(offset), path_(std::move(path)), sparse_(sparse), written_(written) {}
  ~SparseOutput() override;
  void Write(const void* data, uint64_t size, uint64_t& count) override;
  // Extends a regular file over a trailing hole.
  void Flush() override;

 private:
  int fd_;
  int64_t pos_;
  std::string path_;
  bool sparse_;
  bool* written_;
};

// The image a command writes, through the programs' staged output: a
// regular file (or a new one) is written under a temporary name in its
// folder and renamed over `path` only once it is whole and flushed, so that
// a failed or stopped run leaves what stood there before and an image read
// by the same run (--previous) is read whole before it is replaced. A
// device or other non-regular file named as output is written in place and
// never removed.
class ImageFile {
 public:
  explicit ImageFile(const std::string& path) : path_(path), output_(path, 0644) {}

  // Opens the output; false with `error` naming the path (or the folder
  // that refused the staged file) and the system's reason. An output
  // written in place (a device) says, when a stop or a failure ends the
  // run after its first write, that it is inconsistent.
  bool Create(Common::Error* error);
  // An output writing from byte `offset`.
  SparseOutput Output(int64_t offset) {
    return SparseOutput(output_.Fd(), offset, path_, output_.Regular(), &written_);
  }
  // Flushes the image and puts it in place; false with `error` when that
  // fails (the temporary file is then removed).
  bool Commit(Common::Error* error);
  // Reports a failure after Create (ReportError), with what it left of an
  // output written in place that writing had begun on; returns 1.
  int Fail(const Common::Error& error);

 private:
  std::string path_;
  StagedOutput::OutputFile output_;
  bool written_ = false;
  // Written where it stands, as Create found it: a staged file that
  // failed to take its name leaves the output looking so too.
  bool inPlace_ = false;
};

}  // namespace MediaImg
