// ov_fsproc: drives the file-system processors' request entry point over
// image files, one sub-command per operation, for tests, benchmarks and a
// person at a terminal. Output is key=value lines on standard output;
// progress goes to standard error. Exit 0 on success, 1 on a processor
// error (what a type does not offer among them) or a file the system
// refused, 2 on a usage error.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/number_parse.h"
#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/fat/fat_processor.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/file_disk.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/request.h"
#include "fs/framework/signatures.h"
#include "fsproc/fault_disk.h"
#include "key_value/escaped.h"
#include "staged_output/in_use.h"
#include "staged_output/medium.h"
#include "staged_output/run_files.h"
#include "staged_output/staged_output.h"

namespace {

using KeyValue::Escaped;
using resizer::PartitionInformation;
using resizer::TargetParameters;

constexpr int kExitOk = 0, kExitProcessor = 1, kExitUsage = 2;

const char kUsage[] =
    "usage: ov_fsproc COMMAND ARGS [OPTIONS]\n"
    "  detect IMAGE                      recognise the file system\n"
    "  check IMAGE [--quick] [--full] [--mode N]  read and check the metadata: the\n"
    "                                    whole check (--full, the same as --mode 0)\n"
    "                                    unless --quick asks for the layout read\n"
    "                                    (--mode 1)\n"
    "  bitmap IMAGE [--out FILE] [--mode N]  used-block bitmap\n"
    "  label IMAGE [NEW] [--dirty] [--mode N]  print or set the volume label;\n"
    "                                    --dirty marks the volume for checking\n"
    "                                    (ext, FAT and NTFS keep such a flag)\n"
    "  (--mode N: the check mode 0-3 of the metadata read before the command;\n"
    "   check reads with mode 0 unless told, bitmap reads what the file system\n"
    "   needs for it, label reads the layout (mode 1) to print a label and\n"
    "   nothing before it sets one)\n"
    "  format IMAGE --type NAME [--size BYTES] [--label TEXT] [--cluster BYTES]\n"
    "  copy SRC DST [--type NAME] [--size BYTES] [--dst-offset BYTES]\n"
    "               [--dst-sector-size N] [--cluster BYTES] [--minimize]\n"
    "               [--keep FILTER]       copy, resize or move (DST may be SRC: the\n"
    "                                    destination offset is then --offset unless\n"
    "                                    --dst-offset says otherwise); an existing\n"
    "                                    DST is written in place (a copy that fails\n"
    "                                    or is stopped after its first write leaves\n"
    "                                    it inconsistent), a new one is made whole\n"
    "                                    or not at all;\n"
    "                                    --keep copies only the files a listing's\n"
    "                                    --filter-out kept; --dst-sector-size is\n"
    "                                    as --sector-size for DST [SRC's]\n"
    "  list IMAGE [--select PATHS] [--out FILE] [--filter-out FILE]\n"
    "                                    one path= size= line per file; --select keeps\n"
    "                                    only the paths listed one a line (with all below\n"
    "                                    them), --out writes the filtered image's\n"
    "                                    used-block bitmap, --filter-out the kept files\n"
    "  hash IMAGE [--previous FILE] [--out FILE]  incremental hash: inode= md5= lines,\n"
    "                                    changed_inode= for each digest not in FILE\n"
    "  fixup IMAGE --keep FILTER         fix a volume after a restore; FILTER is the\n"
    "                                    --filter-out of a listing (empty: no filter)\n"
    "  replay IMAGE [--overlay]          replay the journal (commit unless --overlay)\n"
    "options for every command:\n"
    "  --offset BYTES                    volume start inside IMAGE (or SRC)\n"
    "  --length BYTES                    volume length inside IMAGE (or SRC) [to its end]\n"
    "  --sector-size 512|1024|2048|4096  sector size of IMAGE (or SRC) [512; a block\n"
    "                                    device: the kernel's, which it must match]\n"
    "fault injection (sectors of the disk written to or read from):\n"
    "  --fail-read-at SECTOR  --fail-write-at SECTOR  --short-write-at SECTOR\n"
    "  --cancel-after-writes N\n"
    "output: type=, result=0x..., message=, mode=,\n"
    "        verdict=clean|errors|unsupported|unrecognised (unsupported: a volume\n"
    "        the processor recognises but cannot handle, not damage; unrecognised:\n"
    "        no file system found, from every command but copy, with exit 1),\n"
    "        block_size=, used_blocks=, label=, path=... size=..., hashed= (the\n"
    "        digests a hash made), hint=, notes=0x... (check, where the processor\n"
    "        noted a state it takes: its warning bits, such as FAT's kFatWarn...);\n"
    "        progress and warnings on standard error\n"
    "        (copy: size= where the volume is placed, fs_size= the volume's own size);\n"
    "        a value keeps to its line: in names, labels and messages a backslash\n"
    "        is written \\\\, a line end \\n, a tab \\t, a carriage return \\r and\n"
    "        any other control character \\xHH (two upper-case hex digits)\n"
    "exit: 0 success; 1 processor error (among them what a type does not offer,\n"
    "      such as a format of xfs or --dirty on a type without the flag) or a\n"
    "      file the system refused (its path and the reason: a folder as --out);\n"
    "      2 usage error (a command line no volume or file can meet: nothing is\n"
    "      written)\n";

struct Options {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;
  bool overlay = false;
  bool dirty = false;
  bool full = false;
  bool minimize = false;
  bool quick = false;

  // The option whose value was not a number, for the usage error.
  mutable std::string badNumber;

  bool Has(const char* name) const { return values.count(name) != 0; }
  std::string Text(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

bool ParseNumber(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (~uint64_t{0} - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Reads options; what was wrong (an unknown option, a missing value, an
// option given twice), or empty.
std::string ParseOptions(int argc, char** argv, Options* o) {
  static const char* kValued[] = {"--offset",
                                  "--length",
                                  "--sector-size",
                                  "--out",
                                  "--type",
                                  "--size",
                                  "--label",
                                  "--cluster",
                                  "--dst-offset",
                                  "--dst-sector-size",
                                  "--previous",
                                  "--keep",
                                  "--select",
                                  "--filter-out",
                                  "--fail-read-at",
                                  "--fail-write-at",
                                  "--short-write-at",
                                  "--cancel-after-writes",
                                  "--mode"};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--overlay" || a == "--dirty" || a == "--full") {
      (a == "--overlay" ? o->overlay : a == "--dirty" ? o->dirty : o->full) = true;
      continue;
    }
    if (a == "--minimize" || a == "--quick") {
      (a == "--minimize" ? o->minimize : o->quick) = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      o->args.push_back(a);
      continue;
    }
    bool known = false;
    for (const char* k : kValued) known = known || a == k;
    if (!known) return "unknown option " + a;
    if (i + 1 >= argc) return a + " needs a value";
    // One value each: a second would silently replace the first.
    if (o->Has(a.c_str()))
      return a + " is given twice ('" + o->Text(a.c_str()) + "', then '" + argv[i + 1] + "')";
    o->values[a] = argv[++i];
  }
  return "";
}

bool NumberOption(const Options& o, const char* name, uint64_t fallback, uint64_t* out) {
  if (!o.Has(name)) {
    *out = fallback;
    return true;
  }
  if (ParseNumber(o.Text(name), out)) return true;
  o.badNumber = name;
  return false;
}

// Prints progress lines to standard error.
class StderrProgress : public resizer::ProgressCallback {
 public:
  void Report(int32_t position, int32_t scale, uint64_t bytes, uint64_t) override {
    std::fprintf(stderr, "progress=%d/%d bytes=%" PRIu64 "\n", position, scale, bytes);
  }
};

// One image opened as a disk, with the fault injection of the options.
struct Volume {
  std::unique_ptr<Fdisk::FileDisk> file;
  std::unique_ptr<fsproc::FaultDisk> disk;
  PartitionInformation info;
  bool cancel = false;
};

// What a copy says of an existing destination that it stopped writing.
const char kWritingBegun[] = "writing had begun: the destination volume is inconsistent.";

// A volume written in place (an existing image or device, not a new file
// staged beside its name): a stop after its first write, by a signal or a
// reader that went, leaves it neither what stood there nor what was asked,
// and says so as a failure does, naming `shown`. Ends with
// StagedOutput::ClearStopNotice() once the writing is over.
void SayStopsOfWritesInPlace(const std::string& shown, Volume& v) {
  std::fflush(stdout);
  StagedOutput::SetStopNotice("message=" + Escaped(shown) + ": stopped by {signal}; " +
                              kWritingBegun + "\n");
  v.disk->SetWriteHook(StagedOutput::WritingBegun);
}

// The end of the writes in place of `shown`, after `error`. A failure
// after the first write says that the volume is inconsistent, whichever
// write failed (a full disk, a file size limit, an I/O error), where the
// processor did not say so itself. A device is claimed for the run, but a
// file cannot be held against a loop device attached to it and mounted
// while it is written: one mounted now has had, or will have at its
// unmount, the mounted file system's own blocks written over the result,
// which is then a failure, not a success.
Common::Error EndWritesInPlace(const std::string& shown, const Common::Error& error) {
  const bool begun = StagedOutput::WritingHasBegun();
  StagedOutput::ClearStopNotice();
  if (error) {
    std::string text = Common::ToUtf8(error.Text());
    if (!begun || text.find(kWritingBegun) != std::string::npos) return error;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    text += std::string(text.empty() ? "" : "; ") + kWritingBegun;
    Common::Error said(error.Code(), text.c_str(), OV_PLACE("EndWritesInPlace"));
    said.SetCause(error);
    return said;
  }
  // Asked as of an output replaced whole: only a mount or a claim now
  // counts, not the run's own descriptor of the file.
  const std::string why = StagedOutput::InUse(shown, false);
  if (why.empty()) return error;
  const std::string text = why + " (mounted while it was written); " + kWritingBegun;
  return Common::Error(resizer::kErrWrite, text.c_str(), OV_PLACE("EndWritesInPlace"));
}

// A usage error: what was wrong, and where the usage is (not the usage
// itself, which would bury the reason).
int Usage(const char* why) {
  std::fprintf(stderr, "ov_fsproc: %s\nTry 'ov_fsproc --help' for the usage.\n", why);
  return kExitUsage;
}

// The usage error of an option whose value is not a number, naming it.
int BadNumber(const Options& o) {
  const std::string why =
      o.badNumber + " wants a decimal number, not '" + o.Text(o.badNumber.c_str()) + "'";
  return Usage(why.c_str());
}

// A --cluster of BYTES as sectors of `sectorSize` bytes (0: the processor
// chooses). A size that is not a whole number of sectors is refused rather
// than rounded down, where a processor would take 0 as "choose".
bool ClusterInSectors(uint64_t bytes, int32_t sectorSize, int32_t* sectors) {
  const uint64_t ss = static_cast<uint64_t>(sectorSize);
  if (ss == 0 || bytes % ss != 0 || bytes / ss > static_cast<uint64_t>(INT32_MAX)) return false;
  *sectors = static_cast<int32_t>(bytes / ss);
  return true;
}

void PrintResult(const Common::Error& error) {
  std::printf("result=0x%" PRIX32 "\n", error.Code());
  std::printf("message=%s\n", Escaped(Common::ToUtf8(error.Text())).c_str());
}

int Finish(const Common::Error& error) {
  PrintResult(error);
  return error ? kExitProcessor : kExitOk;
}

// An image that could not be opened: the error's code with the path and
// the system's reason as the message.
int FinishOpen(const std::string& path, const Common::Error& error) {
  std::string reason;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    reason = std::strerror(EISDIR);
  else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    reason = "not a regular file or a block device";
  for (Common::Error e = error; e && reason.empty(); e = e.Cause())
    reason = Common::ToUtf8(e.Text());
  if (reason.empty()) reason = "cannot be opened";
  std::printf("result=0x%" PRIX32 "\n", error.Code());
  std::printf("message=%s: %s\n", Escaped(path).c_str(), Escaped(reason).c_str());
  return kExitProcessor;
}

// A file of the command line (an output, or an input other than the
// image) that could not be made, read or written: `code` with the path and
// the system's reason as the message. Not a usage error: the command was
// right, the system refused.
int FinishFile(uint32_t code, const std::string& path, int errnum) {
  std::printf("result=0x%" PRIX32 "\n", code);
  std::printf("message=%s: %s\n", Escaped(path).c_str(), std::strerror(errnum));
  return kExitProcessor;
}

// An output that could not be written: as FinishFile, with what was needed
// of a folder that refused the staged file.
int FinishOutput(uint32_t code, const StagedOutput::Failure& failure) {
  if (failure.what.empty()) return FinishFile(code, failure.path, failure.errnum);
  std::printf("result=0x%" PRIX32 "\n", code);
  std::printf("message=%s: %s (%s)\n", Escaped(failure.path).c_str(), std::strerror(failure.errnum),
              Escaped(failure.what).c_str());
  return kExitProcessor;
}

// The system's error number that the error's chain carries; 0 when none.
int PosixErrorOf(const Common::Error& error) {
  for (Common::Error e = error; e; e = e.Cause())
    if (e.Code() == Common::kErrPosix) return static_cast<int>(e.Record()->size);
  return 0;
}

// The end of a copy or format into `path`: a destination whose file system
// filled up is said to be so, with what became of the file (a new one,
// staged, is removed); any other error as it is.
int FinishWrite(const Common::Error& error, const std::string& path, bool created) {
  const int errnum = PosixErrorOf(error);
  if (!error || (errnum != ENOSPC && errnum != EDQUOT)) return Finish(error);
  std::string what =
      path + ": the file system that holds it is full (" + std::strerror(errnum) + ")";
  if (created)
    what += "; the new file was removed.";
  else
    what += ". " + Common::ToUtf8(error.Text());
  std::printf("result=0x%" PRIX32 "\n", error.Code());
  std::printf("message=%s\n", Escaped(what).c_str());
  return kExitProcessor;
}

// Writes `n` bytes as the output `path` (made or replaced whole, never in
// part); false with `failure` set.
bool WriteOutput(const std::string& path, const void* data, size_t n,
                 StagedOutput::Failure* failure) {
  StagedOutput::OutputFile out(path, 0666);
  if (!out.Open(failure) || !out.WriteAll(data, n, failure) || !out.Commit(failure)) return false;
  for (const std::string& note : out.Notes())
    std::fprintf(stderr, "ov_fsproc: warning: %s\n", note.c_str());
  return true;
}

// Writes a bitmap's bytes as the output `path`; false with `failure` set.
bool WriteBitmap(const std::string& path, const resizer::Bitmap& bitmap,
                 StagedOutput::Failure* failure) {
  return WriteOutput(path, bitmap.Bytes(), static_cast<size_t>((bitmap.Count() + 7) / 8), failure);
}

// Reads the whole file `path`; 0, or the system's error number.
int ReadFile(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return errno;
  char chunk[65536];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->append(chunk, n);
  const int result = std::ferror(f) ? errno : 0;
  std::fclose(f);
  return result;
}

// The kernel's logical sector size of the block device `path`, as the disk
// support takes it; 0 for an image file or when the kernel does not say
// (the open then reports why).
uint64_t KernelSectorSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int size = 0;
  const bool known = ioctl(fd, BLKSSZGET, &size) == 0 && size > 0;
  close(fd);
  return known ? static_cast<uint64_t>(size) : 0;
}

// Where a volume lies in its image, and the options that said so, which a
// usage error names when the image does not reach that far.
struct Range {
  uint64_t offset = 0;
  uint64_t bytes = 0;  // 0: to the image's end
  const char* offsetOption = "--offset";
  const char* bytesOption = "--length";
};

// Why `range` does not lie within `path` of `imageBytes` bytes, or empty.
// An image written (a format's or copy's that exists) is written in place,
// never enlarged.
std::string RangeOutside(const std::string& path, uint64_t imageBytes, const Range& range,
                         bool writable) {
  const std::string has = path + " has " + std::to_string(imageBytes) + " bytes";
  if (range.offset > imageBytes)
    return std::string(range.offsetOption) + " " + std::to_string(range.offset) +
           " lies past the end of " + path + " (" + std::to_string(imageBytes) + " bytes)";
  // A volume that would start where the image ends has no byte: the
  // command line asks for nothing there, which is no damage of the image.
  if (range.offset == imageBytes && range.offset != 0)
    return std::string(range.offsetOption) + " " + std::to_string(range.offset) +
           " is the end of " + path + " (" + std::to_string(imageBytes) +
           " bytes): no volume lies there";
  if (range.bytes == 0 || range.bytes <= imageBytes - range.offset) return "";
  return has + ", too few for " + range.bytesOption + " " + std::to_string(range.bytes) +
         " at offset " + std::to_string(range.offset) +
         (writable ? " (an image that exists is written in place, not enlarged)" : "");
}

// Opens `path` and describes the volume at `range` in sectors of `given`
// bytes (0: not given). A block device has the kernel's sector size, which
// `given` must not contradict; an image file has `given`, else `fallback`.
// Usage errors, a range the image does not hold among them, come back as a
// message.
std::string OpenVolume(const std::string& path, uint64_t given, uint64_t fallback,
                       const Range& range, bool writable, const Options& o, Volume* v,
                       Common::Error* error, bool* raiseOnCancel = nullptr) {
  const uint64_t offset = range.offset, bytes = range.bytes;
  if (given != 0 && given != 512 && given != 1024 && given != 2048 && given != 4096)
    return "sector size must be 512, 1024, 2048 or 4096, not " + std::to_string(given);
  const uint64_t kernel = KernelSectorSize(path);
  if (kernel != 0 && given != 0 && given != kernel)
    return path + " has sectors of " + std::to_string(kernel) + " bytes, not " +
           std::to_string(given);
  const uint64_t sectorSize = kernel != 0 ? kernel : given != 0 ? given : fallback;
  if (offset % sectorSize != 0 || bytes % sectorSize != 0)
    return "offset and size must be multiples of the sector size (" + std::to_string(sectorSize) +
           ")";
  v->file = Fdisk::FileDisk::Open(path, static_cast<int32_t>(sectorSize), writable, error);
  if (!v->file) return "";
  fsproc::Faults faults;
  if (!NumberOption(o, "--fail-read-at", faults.kNever, &faults.failReadAt) ||
      !NumberOption(o, "--fail-write-at", faults.kNever, &faults.failWriteAt) ||
      !NumberOption(o, "--short-write-at", faults.kNever, &faults.shortWriteAt) ||
      !NumberOption(o, "--cancel-after-writes", faults.kNever, &faults.cancelAfterWrites))
    return o.badNumber + " wants a decimal number, not '" + o.Text(o.badNumber.c_str()) + "'";
  faults.cancelFlag = raiseOnCancel != nullptr ? raiseOnCancel : &v->cancel;
  v->disk = std::make_unique<fsproc::FaultDisk>(v->file.get(), faults);
  const uint64_t start = offset / sectorSize;
  const uint64_t diskSize = v->disk->GetSize();
  struct stat st {};
  const uint64_t imageBytes = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                  ? static_cast<uint64_t>(st.st_size)
                                  : diskSize * sectorSize;
  if (std::string why = RangeOutside(path, imageBytes, range, writable); !why.empty()) return why;
  v->info.disk = v->disk.get();
  v->info.sectorSize = static_cast<int32_t>(sectorSize);
  v->info.start = start;
  v->info.size = bytes != 0 ? bytes / sectorSize : (diskSize > start ? diskSize - start : 0);
  v->info.allowedTypes = resizer::kAllTypes;
  v->info.cancelFlag = &v->cancel;
  return "";
}

// The printed name of a detected type; FAT12 and FAT16 share a type code.
std::string PrintedType(Volume& v) {
  const int32_t type = v.info.type;
  if (type != resizer::kFsFAT16 || v.info.size == 0) return resizer::TypeName(type);
  resizer::RawBuffer sector;
  const uint64_t ss = static_cast<uint64_t>(v.info.sectorSize);
  sector.Allocate(ss, ss);
  if (v.disk->IoOp(Fdisk::SimpleDisk::kRead, v.info.start, sector.Data(), 1)) return "fat16";
  const char* variant = resizer::FatVariant(Common::Bytes(sector.Data(), ss));
  return variant ? variant : "fat16";
}

std::string LabelText(const char16_t* label) {
  size_t n = 0;
  while (n < resizer::kLabelUnits && label[n] != 0) ++n;
  std::string out;
  Common::WideToUtf8(out, label, n);
  return out;
}

struct Context {
  const Options& o;
  Volume source;
  StderrProgress progress;
  bool unrecognised = false;  // detection found no file system
};

// Opens the command's image (argument 0) as the source volume.
int OpenSource(Context& c, bool writable) {
  uint64_t ss = 0, offset = 0, length = 0;
  if (c.o.args.empty()) return Usage("IMAGE missing");
  if (!NumberOption(c.o, "--sector-size", 0, &ss) || !NumberOption(c.o, "--offset", 0, &offset) ||
      !NumberOption(c.o, "--length", 0, &length))
    return BadNumber(c.o);
  Common::Error error;
  if (std::string why =
          OpenVolume(c.o.args[0], ss, 512, {offset, length}, writable, c.o, &c.source, &error);
      !why.empty())
    return Usage(why.c_str());
  if (error) return FinishOpen(c.o.args[0], error);
  return -1;
}

// An image file read in sectors of 512 bytes because none was given may
// hold a volume made on a device of larger sectors (FAT and NTFS record
// theirs): the hint that says which --sector-size reads it, or in which a
// processor takes it for its own but damaged (its sector size field
// changed, say); "" when none does.
std::string SectorSizeHint(const Context& c) {
  if (c.o.Has("--sector-size") || KernelSectorSize(c.o.args[0]) != 0) return "";
  uint64_t offset = 0, length = 0;
  if (!NumberOption(c.o, "--offset", 0, &offset) || !NumberOption(c.o, "--length", 0, &length))
    return "";
  for (uint64_t ss : {1024, 2048, 4096}) {
    Volume probe;
    Common::Error error;
    if (!OpenVolume(c.o.args[0], ss, ss, {offset, length}, false, c.o, &probe, &error).empty() ||
        error)
      continue;
    const std::string size = std::to_string(ss);
    if (const Common::Error damaged = resizer::DetectFileSystem(probe.info); damaged)
      return "in sectors of " + size + " bytes the volume is taken for a file system but " +
             "does not read (" + Common::ToUtf8(damaged.Text()) + "): give --sector-size " + size +
             " to check it";
    if (probe.info.type == resizer::kFsNone) continue;
    return "the volume reads as " + PrintedType(probe) + " in sectors of " + size +
           " bytes: give --sector-size " + size;
  }
  return "";
}

// Detection falls back to the raw processor, which accepts anything; a
// command that reads a file system has then found none. Every such command
// says so alike, as verdict=unrecognised with "Invalid format." (exit 1),
// instead of a count of nothing or an internal error.
Common::Error Unrecognised(Context& c, const char* where) {
  c.unrecognised = true;
  std::printf("verdict=unrecognised\n");
  if (const std::string hint = SectorSizeHint(c); !hint.empty())
    std::printf("hint=%s\n", hint.c_str());
  return resizer::InvalidFileSystem(OV_PLACE(where));
}

bool NothingRecognised(const PartitionInformation& volume, const Common::Error& detection) {
  return !detection && volume.type == resizer::kFsNone;
}

// What a file system does not offer (a listing, a hash, a flag that marks
// it for a check) is refused by the processor base or the request with an
// internal error of a fixed text; said plainly.
Common::Error NotOffered(const Common::Error& error, Context& c) {
  static const struct {
    const char* internal;
    const char* what;
  } kRefusals[] = {{"Internal error: file filtering not supported", "Listing"},
                   {"Internal error: incremental hash not supported", "Hashing"},
                   {"Internal error: dirty flag not supported", "Marking the volume for a check"}};
  if (error.Code() != resizer::kErrInternal) return error;
  const std::string text = Common::ToUtf8(error.Text());
  for (const auto& r : kRefusals) {
    if (text != r.internal) continue;
    const std::string said =
        std::string(r.what) + " is not offered for " + PrintedType(c.source) + " volumes.";
    return Common::Error(resizer::kErrUnsupportedFS, said.c_str(), OV_PLACE("NotOffered"));
  }
  return error;
}

int CmdDetect(Context& c) {
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  Common::Error error = resizer::DetectFileSystem(c.source.info);
  std::printf("type=%s\n", PrintedType(c.source).c_str());
  if (NothingRecognised(c.source.info, error)) return Finish(Unrecognised(c, "CmdDetect"));
  if (!error) {
    std::printf("sector_size=%d\n", c.source.info.sectorSize);
    std::printf("block_size=%" PRIu64 "\n", uint64_t{c.source.info.sectorsPerBlock} *
                                                static_cast<uint64_t>(c.source.info.sectorSize));
    std::printf("blocks=%" PRIu64 "\n", c.source.info.blockCount);
  }
  return Finish(error);
}

// A request on the source with the given flags after detection; a volume
// nothing recognises is refused before the request runs.
Common::Error RunOnSource(Context& c, uint32_t flags, TargetParameters* target,
                          resizer::ExecuteRequest* request) {
  PartitionInformation probe = c.source.info;
  const Common::Error detection = resizer::DetectFileSystem(probe);
  if (NothingRecognised(probe, detection)) {
    std::printf("type=%s\n", resizer::TypeName(resizer::kFsNone));
    return Unrecognised(c, "RunOnSource");
  }
  PartitionInformation output = c.source.info;
  request->flags = resizer::kDetectSource | resizer::kSaveSourceInfo | flags;
  request->target = target;
  request->source = &c.source.info;
  request->output = &output;
  Common::Error error = resizer::RunRequest(*request);
  c.source.info.type = output.type;
  std::printf("type=%s\n", PrintedType(c.source).c_str());
  c.source.info = output;
  return NotOffered(error, c);
}

// The request flags of a metadata read in check mode --mode (none when the
// option is absent and `fallback` is 0); false on a bad mode.
bool ReadFlags(const Context& c, uint32_t fallback, uint32_t* flags) {
  if (!c.o.Has("--mode")) {
    *flags = fallback;
    return true;
  }
  uint64_t mode = 0;
  if (!ParseNumber(c.o.Text("--mode"), &mode) || mode > resizer::kCheckMode) return false;
  *flags = resizer::kReadSourceStructures | static_cast<uint32_t>(mode);
  return true;
}

// The usage error of a --mode that is no check mode, naming it.
int BadMode(const Options& o) {
  return Usage(("--mode wants a check mode from 0 to 3, not '" + o.Text("--mode") + "'").c_str());
}

int CmdCheck(Context& c) {
  if (c.o.quick && (c.o.full || c.o.Has("--mode"))) return Usage("--quick with --full or --mode");
  uint32_t read = 0;
  // The whole check (mode 0) unless told: a person reads "clean" as checked.
  const uint32_t fallback = resizer::kReadSourceStructures | (c.o.quick ? 0x1u : 0x0u);
  if (!ReadFlags(c, fallback, &read)) return BadMode(c.o);
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  std::printf("mode=%u\n", read & resizer::kCheckMode);
  resizer::ExecuteRequest request;
  Common::Error error = RunOnSource(c, read, nullptr, &request);
  // A check of a volume nothing recognised has checked nothing.
  if (c.unrecognised) return Finish(error);
  // A volume recognised but beyond what the processor handles is no damage.
  const char* verdict = !error                                              ? "clean"
                        : error.Code() == resizer::kErrUnsupportedFSVersion ? "unsupported"
                                                                            : "errors";
  std::printf("verdict=%s\n", verdict);
  if (!error && c.source.info.warnings != 0) std::printf("notes=0x%X\n", c.source.info.warnings);
  return Finish(error);
}

int CmdBitmap(Context& c) {
  uint32_t read = 0;
  // Without --mode the processor reads what the bitmap needs itself.
  if (!ReadFlags(c, 0, &read)) return BadMode(c.o);
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  resizer::Bitmap bitmap;
  resizer::ExecuteRequest request;
  request.bitmap = &bitmap;
  Common::Error error = RunOnSource(c, read | resizer::kGetUsedBitmap, nullptr, &request);
  if (!error) {
    std::printf("block_size=%" PRIu64 "\n", uint64_t{c.source.info.sectorsPerBlock} *
                                                static_cast<uint64_t>(c.source.info.sectorSize));
    std::printf("used_blocks=%" PRIu64 "\n",
                resizer::CountSetBits(bitmap.Bytes(), 0, bitmap.Count()));
    StagedOutput::Failure failure;
    if (c.o.Has("--out") && !WriteBitmap(c.o.Text("--out"), bitmap, &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  return Finish(error);
}

// Why a file system of `type` cannot take `label` whole, with the most it
// takes in the unit it stores its label in; empty when it can (or keeps
// no limit of its own below the request's). Each processor would cut a
// longer label without a word.
std::string LabelRefusal(int32_t type, const std::string& label) {
  const WString wide = Common::FromUtf8(label);
  size_t most = 0, used = 0;
  const char* unit = "bytes of UTF-8";
  switch (type) {
    case resizer::kFsExt2:
    case resizer::kFsExt3:
    case resizer::kFsExt4:
    case resizer::kFsJFS:
    case resizer::kFsReiserFS:
    case resizer::kFsReiser4:
    case resizer::kFsLinuxSwap:
      most = 16, used = label.size();
      break;
    case resizer::kFsXFS:
      most = 12, used = label.size();
      break;
    case resizer::kFsExFAT:
      most = 11, used = wide.size(), unit = "UTF-16 units";
      break;
    case resizer::kFsNTFS:
      most = 32, used = wide.size(), unit = "UTF-16 units";
      break;
    case resizer::kFsFAT16:
    case resizer::kFsFAT32:
      // The processor's own refusal (a FAT label is ASCII, without the
      // characters a short name may not hold), asked before anything is
      // written rather than met after the volume was opened for writing.
      if (const std::string why =
              resizer::FATProcessor::LabelTextRefusal(wide.c_str(), wide.size());
          !why.empty())
        return "label '" + label + "' is refused for FAT: " + why;
      most = 11, used = wide.size(), unit = "ASCII characters";
      break;
    default:
      return "";
  }
  if (used <= most) return "";
  const char* name =
      type == resizer::kFsFAT16 || type == resizer::kFsFAT32 ? "FAT" : resizer::TypeName(type);
  return "label '" + label + "' is too long for " + name + ": at most " + std::to_string(most) +
         " " + unit + ", not " + std::to_string(used);
}

int CmdLabel(Context& c) {
  const bool setting = c.o.args.size() >= 2 || c.o.dirty;
  uint32_t read = 0;
  // A label printed is read with the layout unless told: FAT, exFAT and
  // NTFS keep theirs beyond the superblock, and a bare detection would
  // print a labelled volume's label as empty.
  if (!ReadFlags(c, setting ? 0u : resizer::kReadSourceStructures | 0x1u, &read))
    return BadMode(c.o);
  if (int rc = OpenSource(c, setting); rc >= 0) return rc;
  TargetParameters target;
  resizer::ExecuteRequest request;
  bool modified = false;
  request.sourceModified = &modified;
  target.markDirty = c.o.dirty ? 1 : 0;
  if (c.o.args.size() >= 2) {
    WString wide = Common::FromUtf8(c.o.args[1]);
    if (wide.size() >= resizer::kLabelUnits) return Usage("label too long");
    // The limit is the volume's type's: known once it is detected, before
    // anything is written.
    PartitionInformation probe = c.source.info;
    if (!resizer::DetectFileSystem(probe) && probe.type != resizer::kFsNone)
      if (const std::string why = LabelRefusal(probe.type, c.o.args[1]); !why.empty())
        return Usage(why.c_str());
    std::copy(wide.begin(), wide.end(), target.label);
    target.labelGiven = 1;
  }
  if (setting) SayStopsOfWritesInPlace(c.o.args[0], c.source);
  Common::Error error =
      RunOnSource(c, read | (setting ? uint32_t{resizer::kSetLabel} : 0u), &target, &request);
  if (setting)
    error = EndWritesInPlace(c.o.args[0], error);
  else
    StagedOutput::ClearStopNotice();
  if (c.unrecognised) return Finish(error);
  if (!error && target.labelGiven) {
    // What the volume now holds, read back (some file systems keep their
    // label beyond the superblock, read with the layout): a file system
    // keeps fewer characters than the command line may give.
    PartitionInformation stored = c.source.info, output = c.source.info;
    error = resizer::RunRequest(
        resizer::kDetectSource | resizer::kSaveSourceInfo | resizer::kReadSourceStructures | 0x1u,
        nullptr, &stored, &output, nullptr);
    if (!error) c.source.info = output;
    // The label stands written though it cannot be read back: said.
    if (error) modified = true;
  }
  if (!error || !setting)
    std::printf("label=%s\n", Escaped(LabelText(c.source.info.label)).c_str());
  if (modified) std::printf("modified=1\n");
  return Finish(error);
}

// The image a copy or format writes. One that exists is written in place
// (a volume, perhaps among others on a disk); a new one is staged under a
// temporary name beside it, sized, and put in place only once the run has
// succeeded, so that a failed or stopped run leaves nothing.
struct TargetImage {
  std::unique_ptr<StagedOutput::OutputFile> staged;  // null: the image existed
  std::string path;                                  // the name to open it by
};

// Prepares `path` as a copy's or format's image of `bytes` bytes; false
// with `failure` set.
bool PrepareImage(const std::string& path, uint64_t bytes, TargetImage* image,
                  StagedOutput::Failure* failure) {
  image->path = path;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  // Staged under 0600; the mode the umask gives is set before the rename.
  image->staged = std::make_unique<StagedOutput::OutputFile>(path, 0666);
  if (!image->staged->Open(failure)) return false;
  if (ftruncate(image->staged->Fd(), static_cast<off_t>(bytes)) != 0) {
    // The file system that holds it may take no file that large (EFBIG),
    // though the size is one a file may have elsewhere.
    *failure = {path, errno, "making a file of " + std::to_string(bytes) + " bytes"};
    return false;
  }
  image->path = image->staged->WritingPath();
  return true;
}

// Puts a new image in place after a successful run (its data synced, its
// name made durable); -1, or the exit code of a failure it printed.
int CommitImage(const Common::Error& error, TargetImage* image) {
  StagedOutput::Failure failure;
  if (error || !image->staged || image->staged->Commit(&failure)) return -1;
  return FinishOutput(kFileWriteError, failure);
}

// The usage error of a --type no file system has, with the names there
// are; empty when the option is absent or known.
std::string UnknownType(const Options& o) {
  if (!o.Has("--type") || resizer::TypeFromName(o.Text("--type")) >= 0) return "";
  std::vector<std::string> names = {"raw", "fat12"};
  for (int32_t t = 1; t < resizer::kFsTypeCount; ++t)
    if (std::strcmp(resizer::TypeName(t), "unknown") != 0) names.push_back(resizer::TypeName(t));
  std::sort(names.begin(), names.end());
  std::string known;
  for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
  return "unknown --type " + o.Text("--type") + " (the types: " + known + ")";
}

int ParseTarget(const Context& c, TargetParameters* target, int32_t fallbackType) {
  target->destinationType = fallbackType;
  if (c.o.Has("--type")) {
    target->destinationType = resizer::TypeFromName(c.o.Text("--type"));
    if (target->destinationType < 0) return Usage("unknown --type");
  }
  if (c.o.Has("--label")) {
    WString wide = Common::FromUtf8(c.o.Text("--label"));
    if (wide.size() >= resizer::kLabelUnits) return Usage("label too long");
    if (const std::string why = LabelRefusal(target->destinationType, c.o.Text("--label"));
        !why.empty())
      return Usage(why.c_str());
    std::copy(wide.begin(), wide.end(), target->label);
    target->labelGiven = 1;
  }
  return -1;
}

// A copy that failed because its source could not be read says so first,
// then what became of the destination: nothing written, a new file
// removed, or a volume that writing had begun on and that is inconsistent.
Common::Error SourceUnreadable(const Common::Error& error, const std::string& source, bool written,
                               bool newFile) {
  Common::Error read = error;
  while (read.Cause()) read = read.Cause();
  std::string text = source + " could not be read (" + Common::ToUtf8(read.Text());
  if (int errnum = PosixErrorOf(error)) text += std::string(": ") + std::strerror(errnum);
  text += newFile   ? "); the new destination file was removed."
          : written ? "); " + std::string(kWritingBegun)
                    : "); nothing was written to the destination.";
  Common::Error said(error.Code(), text.c_str(), OV_PLACE("SourceUnreadable"));
  said.SetCause(error);
  return said;
}

// A refusal of a format or copy that names no reason (the processor's
// bare "Formatting is unavailable." or "Resizing is unavailable.") is
// followed by a request= line of what was asked: the type and size of the
// volume, its sectors and clusters, which such a refusal turns on.
void PrintRequest(const Common::Error& error, const std::string& path,
                  const PartitionInformation& volume, const TargetParameters& target) {
  if (error.Code() != resizer::kErrFormatImpossible &&
      error.Code() != resizer::kErrResizeImpossible)
    return;
  const std::string text = Common::ToUtf8(error.Text());
  if (text != "Formatting is unavailable." && text != "Resizing is unavailable.") return;
  const uint64_t ss = static_cast<uint64_t>(volume.sectorSize);
  const std::string cluster =
      target.sectorsPerBlock != 0
          ? "clusters of " +
                std::to_string(uint64_t{static_cast<uint32_t>(target.sectorsPerBlock)} * ss) +
                " bytes"
          : std::string("clusters of the processor's choice");
  std::printf("request=a %s volume of %" PRIu64 " bytes on %s in sectors of %" PRIu64
              " bytes with %s\n",
              resizer::TypeName(target.destinationType), volume.size * ss, Escaped(path).c_str(),
              ss, cluster.c_str());
}

// An ext volume of blocks larger than the kernel's page cannot be mounted
// by this kernel; it is still made (other systems may use it), with the
// warning mke2fs gives, on standard error.
void WarnOfUnmountableBlocks(const TargetParameters& target, int32_t sectorSize) {
  const int32_t type = target.destinationType;
  if (type != resizer::kFsExt2 && type != resizer::kFsExt3 && type != resizer::kFsExt4) return;
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t block =
      uint64_t{static_cast<uint32_t>(target.sectorsPerBlock)} * static_cast<uint64_t>(sectorSize);
  if (page <= 0 || block <= static_cast<uint64_t>(page)) return;
  std::fprintf(stderr,
               "ov_fsproc: warning: %" PRIu64
               "-byte blocks too big for this system (max %ld): this kernel cannot mount the "
               "volume\n",
               block, page);
}

// A type whose processor makes no new volume refuses every format from the
// processor base's parameters (the raw refusal names no reason): said
// plainly, as other things a type does not offer are, and with no request=
// line, whose sizes are not why.
Common::Error FormatNotOffered(const Common::Error& error, int32_t type) {
  if (error.Code() != resizer::kErrFormatImpossible || error.Record()->function == nullptr)
    return error;
  const std::string where = error.Record()->function;
  if (where != "NoResizeFSProcessor::CalculateParameters" &&
      where != "UnsupportedFSProcessor::CalculateParameters")
    return error;
  const std::string said =
      std::string("Formatting is not offered for ") + resizer::TypeName(type) + " volumes.";
  return Common::Error(resizer::kErrUnsupportedFS, said.c_str(), OV_PLACE("FormatNotOffered"));
}

int CmdFormat(Context& c) {
  if (c.o.args.empty()) return Usage("IMAGE missing");
  if (!c.o.Has("--type")) return Usage("--type missing");
  uint64_t bytes = 0, cluster = 0, ss = 0, offset = 0;
  if (!NumberOption(c.o, "--size", 0, &bytes) || !NumberOption(c.o, "--cluster", 0, &cluster) ||
      !NumberOption(c.o, "--sector-size", 0, &ss) || !NumberOption(c.o, "--offset", 0, &offset))
    return BadNumber(c.o);
  // Only a new image's size is the command line's to give: without it a
  // missing image would be said to be missing, not a --size.
  struct stat st {};
  if (bytes == 0 && stat(c.o.args[0].c_str(), &st) != 0 && errno == ENOENT)
    return Usage(
        ("--size missing: " + c.o.args[0] + " does not exist, and a new image needs one").c_str());
  TargetImage image;
  image.path = c.o.args[0];
  StagedOutput::Failure failure;
  if (bytes != 0 && !PrepareImage(c.o.args[0], offset + bytes, &image, &failure))
    return FinishOutput(kFileCreateError, failure);
  Common::Error error;
  if (std::string why = OpenVolume(image.path, ss, 512, {offset, bytes, "--offset", "--size"}, true,
                                   c.o, &c.source, &error);
      !why.empty())
    return Usage(why.c_str());
  if (error) return FinishOpen(c.o.args[0], error);
  TargetParameters target;
  if (int rc = ParseTarget(c, &target, resizer::kFsNone); rc >= 0) return rc;
  if (!ClusterInSectors(cluster, c.source.info.sectorSize, &target.sectorsPerBlock))
    return Usage("--cluster is not a whole number of the volume's sectors");
  target.progressCallback = &c.progress;
  PartitionInformation output = c.source.info;
  WarnOfUnmountableBlocks(target, c.source.info.sectorSize);
  if (!image.staged) SayStopsOfWritesInPlace(c.o.args[0], c.source);
  error = resizer::RunRequest(resizer::kCreateDestination | resizer::kFormatDestination, &target,
                              nullptr, &output, nullptr);
  if (!image.staged)
    error = EndWritesInPlace(c.o.args[0], error);
  else
    StagedOutput::ClearStopNotice();
  std::printf("type=%s\n", resizer::TypeName(target.destinationType));
  error = FormatNotOffered(error, target.destinationType);
  PrintRequest(error, c.o.args[0], c.source.info, target);
  if (int rc = CommitImage(error, &image); rc >= 0) return rc;
  return FinishWrite(error, c.o.args[0], image.staged != nullptr);
}

// Opens the copy's destination: the same image for an in-place move, a new
// file sized for the copy, or an existing image.
int OpenDestination(Context& c, Volume* dst, TargetImage* image) {
  uint64_t ss = 0, offset = 0, bytes = 0, sourceOffset = 0;
  // A copy over its own image keeps the volume where it is unless told:
  // offset 0 would overwrite what lies before the volume (a partition
  // table).
  // The same file or device under another name (a hard link, another
  // node of the device) is the same volume too; other nodes over bytes in
  // common (a loop device and its file, a disk and its partition) were
  // refused before the command ran.
  const bool inPlace =
      c.o.args[0] == c.o.args[1] ||
      StagedOutput::Relate(c.o.args[0], c.o.args[1]) == StagedOutput::Relation::kSame;
  if (!NumberOption(c.o, "--offset", 0, &sourceOffset) ||
      !NumberOption(c.o, "--dst-sector-size", 0, &ss) ||
      !NumberOption(c.o, "--dst-offset", inPlace ? sourceOffset : 0, &offset) ||
      !NumberOption(c.o, "--size", 0, &bytes))
    return BadNumber(c.o);
  const uint64_t sourceBytes = c.source.info.size * static_cast<uint64_t>(c.source.info.sectorSize);
  // Without --size the volume takes the source's size where it is placed.
  if (bytes == 0 && offset > uint64_t{INT64_MAX} - sourceBytes)
    return Usage(("the volume of " + std::to_string(sourceBytes) + " bytes at --dst-offset " +
                  std::to_string(offset) + " ends past the largest size a file may have (" +
                  std::to_string(INT64_MAX) + " bytes)")
                     .c_str());
  StagedOutput::Failure failure;
  if (!PrepareImage(c.o.args[1], offset + (bytes != 0 ? bytes : sourceBytes), image, &failure))
    return FinishOutput(kFileCreateError, failure);
  Common::Error error;
  // A copy runs under the source's cancel flag: the destination's writes
  // raise that one.
  const Range range{offset, bytes,
                    inPlace && !c.o.Has("--dst-offset") ? "--offset" : "--dst-offset", "--size"};
  if (std::string why = OpenVolume(image->path, ss, static_cast<uint64_t>(c.source.info.sectorSize),
                                   range, true, c.o, dst, &error, &c.source.cancel);
      !why.empty())
    return Usage(why.c_str());
  if (error) return FinishOpen(c.o.args[1], error);
  dst->info.cancelFlag = &c.source.cancel;
  return -1;
}

int CmdCopy(Context& c) {
  if (c.o.args.size() < 2) return Usage("SRC and DST needed");
  const bool sameVolume =
      c.o.args[0] == c.o.args[1] ||
      StagedOutput::Relate(c.o.args[0], c.o.args[1]) == StagedOutput::Relation::kSame;
  if (int rc = OpenSource(c, sameVolume); rc >= 0) return rc;
  const PartitionInformation placement = c.source.info;
  Common::Error error = resizer::DetectFileSystem(c.source.info);
  const bool raw = c.o.Has("--type") && resizer::TypeFromName(c.o.Text("--type")) == 0;
  if (error && raw) {
    // A sector copy needs no file system: describe the volume as raw data.
    c.source.info = placement;
    c.source.info.fsSize = c.source.info.declaredSize = c.source.info.blockCount = placement.size;
    c.source.info.sectorsPerBlock = 1;
    c.source.info.type = resizer::kFsNone;
    error = Common::NoError();
  }
  if (error) {
    std::printf("type=%s\n", PrintedType(c.source).c_str());
    return Finish(error);
  }
  // A source no processor recognises is copied sector by sector, but not
  // one that reads as a file system in sectors of another size (a volume of
  // another disk, or one whose sector size field is damaged), which a raw
  // copy would carry as success onto a destination where it does not read;
  // nor is a file filter applied to sectors.
  if (c.source.info.type == resizer::kFsNone && !raw &&
      (c.o.Has("--keep") || !SectorSizeHint(c).empty()))
    return Finish(Unrecognised(c, "CmdCopy"));
  c.source.info.cancelFlag = &c.source.cancel;
  c.source.info.allowedTypes = resizer::kAllTypes;
  TargetImage image;
  Volume dst;
  if (int rc = OpenDestination(c, &dst, &image); rc >= 0) return rc;
  TargetParameters target;
  if (int rc = ParseTarget(c, &target, c.source.info.type); rc >= 0) return rc;
  uint64_t cluster = 0;
  if (!NumberOption(c.o, "--cluster", 0, &cluster)) return BadNumber(c.o);
  if (!ClusterInSectors(cluster, dst.info.sectorSize, &target.sectorsPerBlock))
    return Usage("--cluster is not a whole number of the destination's sectors");
  WarnOfUnmountableBlocks(target, dst.info.sectorSize);
  target.minimalSize = c.o.minimize ? 1 : 0;
  target.progressCallback = &c.progress;
  bool modified = false;
  PartitionInformation output = dst.info;
  resizer::Bitmap filter;
  resizer::ExecuteRequest request;
  request.flags =
      resizer::kDetectSource | resizer::kCreateDestination | resizer::kCopyToDestination;
  if (c.o.Has("--keep")) {
    std::string keep;
    if (int e = ReadFile(c.o.Text("--keep"), &keep))
      return FinishFile(kFileReadError, c.o.Text("--keep"), e);
    filter.Init(uint64_t{keep.size()} * 8);
    if (!keep.empty()) std::memcpy(filter.Bytes(), keep.data(), keep.size());
    request.flags |= resizer::kApplyFileFilter;
    request.filterBitmap = &filter;
  }
  request.target = &target;
  request.source = &c.source.info;
  request.output = &output;
  request.sourceModified = &modified;
  // An existing destination is written in place: a stop after its first
  // write leaves it inconsistent, and says so as a failure does.
  if (!image.staged) SayStopsOfWritesInPlace(c.o.args[1], dst);
  error = resizer::RunRequest(request);
  if (!image.staged)
    error = EndWritesInPlace(c.o.args[1], error);
  else
    StagedOutput::ClearStopNotice();
  if (error && c.source.disk->ReadFailed())
    error = SourceUnreadable(error, c.o.args[0], dst.disk->Writes() != 0, image.staged != nullptr);
  PrintRequest(error, c.o.args[1], dst.info, target);
  std::printf("type=%s\n", resizer::TypeName(target.destinationType));
  if (!error) {
    std::printf("size=%" PRIu64 "\n", output.size * static_cast<uint64_t>(output.sectorSize));
    // What the file system itself spans: less than the placement for the
    // file systems that are copied without being resized.
    std::printf("fs_size=%" PRIu64 "\n", output.fsSize * static_cast<uint64_t>(output.sectorSize));
    // Where the volume begins on DST: a copy over its own source may move
    // the start forward onto the source's cluster grid.
    std::printf("offset=%" PRIu64 "\n", output.start * static_cast<uint64_t>(output.sectorSize));
  }
  if (modified) std::printf("modified=1\n");
  if (int rc = CommitImage(error, &image); rc >= 0) return rc;
  return FinishWrite(error, c.o.args[1], image.staged != nullptr);
}

// Prints one line per listed entry; without a selection everything is kept,
// with one only the selected paths (and their directories on the way).
class PrintingSink : public resizer::FileFilterCallback {
 public:
  std::vector<std::string> selected;
  bool selecting = false;

  int32_t OnFile(BackupFileInfo& entry) override {
    std::string name, path;
    if (const char16_t* n = entry.GetName()) Common::WideToUtf8(name, n);
    const auto* full = static_cast<const char16_t*>(entry.GetNameData());
    if (full != nullptr) Common::WideToUtf8(path, full);
    if (path.empty()) path = name;
    std::printf("path=%s size=%" PRIu64 " id=%" PRIu64 " mode=%o uid=%d gid=%d links=%u\n",
                Escaped(path).c_str(), entry.Size(), entry.GetFileId(),
                static_cast<unsigned>(entry.GetUnixPermissions()), entry.GetUnixUser(),
                entry.GetUnixGroup(), entry.GetLinkCount());
    if (!selecting) return resizer::IncludeAndEnter;
    for (const std::string& s : selected) {
      if (s == path) return resizer::IncludeTree;
      if (s.size() > path.size() && s.compare(0, path.size(), path) == 0 && s[path.size()] == '/')
        return resizer::EnterOnly;
    }
    return resizer::Exclude;
  }
};

int CmdList(Context& c) {
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  PrintingSink sink;
  if (c.o.Has("--select")) {
    std::string text;
    if (int e = ReadFile(c.o.Text("--select"), &text))
      return FinishFile(kFileReadError, c.o.Text("--select"), e);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at) sink.selected.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    sink.selecting = true;
  }
  resizer::ExecuteRequest request;
  request.listingSink = &sink;
  resizer::Bitmap used, filter;
  uint32_t flags = resizer::kListFiles;
  // A filtered image needs the hash walk, which thins the used-block bitmap
  // to the kept files.
  if (sink.selecting || c.o.Has("--out") || c.o.Has("--filter-out")) {
    flags |= resizer::kIncrementalHash | resizer::kGetUsedBitmap;
    request.bitmap = &used;
    request.filterBitmap = &filter;
  }
  Common::Error error = RunOnSource(c, flags, nullptr, &request);
  for (auto [option, bitmap] : {std::pair{"--out", &used}, std::pair{"--filter-out", &filter}}) {
    if (error || !c.o.Has(option)) continue;
    StagedOutput::Failure failure;
    if (!WriteBitmap(c.o.Text(option), *bitmap, &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  if (!error && (flags & resizer::kGetUsedBitmap))
    std::printf("used_blocks=%" PRIu64 "\n", resizer::CountSetBits(used.Bytes(), 0, used.Count()));
  return Finish(error);
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[bytes[i] >> 4], out += kDigits[bytes[i] & 15];
  return out;
}

// Reads "inode=N md5=HEX" lines into the hashed-inode bitmap (bit N-1) and
// the digests in inode order; false on a malformed file.
bool ReadDigests(const std::string& text, resizer::Bitmap* hashed, std::vector<uint8_t>* digests) {
  std::map<uint64_t, std::string> byInode;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    uint64_t inode = 0;
    const size_t md5 = line.find(" md5=");
    if (line.rfind("inode=", 0) != 0 || md5 == std::string::npos || line.size() != md5 + 37 ||
        !ParseNumber(line.substr(6, md5 - 6), &inode) || inode == 0)
      return false;
    byInode[inode] = line.substr(md5 + 5);
  }
  hashed->Init(byInode.empty() ? 0 : byInode.rbegin()->first);
  for (const auto& [inode, hex] : byInode) {
    hashed->Set(inode - 1, true);
    for (size_t i = 0; i < 32; i += 2) {
      const std::string pair = hex.substr(i, 2);
      char* stop = nullptr;
      const unsigned long v = std::strtoul(pair.c_str(), &stop, 16);
      if (stop != pair.c_str() + 2) return false;
      digests->push_back(static_cast<uint8_t>(v));
    }
  }
  return true;
}

int CmdHash(Context& c) {
  resizer::Bitmap hashed, unchanged;
  std::vector<uint8_t> digests;
  std::map<uint64_t, std::string> previous;
  if (c.o.Has("--previous")) {
    std::string text;
    if (int e = ReadFile(c.o.Text("--previous"), &text))
      return FinishFile(kFileReadError, c.o.Text("--previous"), e);
    if (!ReadDigests(text, &hashed, &digests)) {
      std::printf("result=0x%" PRIX32 "\n", uint32_t{kFileCorrupted});
      std::printf("message=%s: not a list of inode= md5= lines\n", c.o.Text("--previous").c_str());
      return kExitProcessor;
    }
    for (uint64_t i = 0, r = 0; i < hashed.Count(); ++i)
      if (hashed.Get(i)) previous[i + 1] = Hex(digests.data() + 16 * r++, 16);
  }
  if (int rc = OpenSource(c, false); rc >= 0) return rc;
  resizer::ExecuteRequest request;
  request.hashArgs[0] = &hashed;
  request.hashArgs[1] = &digests;
  request.hashArgs[2] = &unchanged;
  Common::Error error = RunOnSource(c, resizer::kIncrementalHash, nullptr, &request);
  if (!error) {
    std::string lines;
    for (uint64_t i = 0, r = 0; i < hashed.Count(); ++i) {
      if (!hashed.Get(i)) continue;
      const std::string hex = Hex(digests.data() + 16 * r++, 16);
      lines += "inode=" + std::to_string(i + 1) + " md5=" + hex + "\n";
      auto it = previous.find(i + 1);
      if (it == previous.end() || it->second != hex)
        std::printf("changed_inode=%" PRIu64 "\n", i + 1);
    }
    std::fputs(lines.c_str(), stdout);
    // A file system may hash nothing that is there (FAT hashes its
    // subdirectories and open files, not the files of its root): the count
    // says so rather than no line at all.
    std::printf("hashed=%zu\n", digests.size() / 16);
    std::printf("unchanged_blocks=%" PRIu64 "\n",
                resizer::CountSetBits(unchanged.Bytes(), 0, unchanged.Count()));
    StagedOutput::Failure failure;
    if (c.o.Has("--out") && !WriteOutput(c.o.Text("--out"), lines.data(), lines.size(), &failure))
      return FinishOutput(kFileWriteError, failure);
  }
  return Finish(error);
}

int CmdFixup(Context& c) {
  if (!c.o.Has("--keep")) return Usage("--keep missing");
  std::string keep;
  if (int e = ReadFile(c.o.Text("--keep"), &keep))
    return FinishFile(kFileReadError, c.o.Text("--keep"), e);
  resizer::Bitmap filter;
  filter.Init(uint64_t{keep.size()} * 8);
  if (!keep.empty()) std::memcpy(filter.Bytes(), keep.data(), keep.size());
  if (int rc = OpenSource(c, true); rc >= 0) return rc;
  TargetParameters target;
  resizer::ExecuteRequest request;
  request.filterBitmap = &filter;
  SayStopsOfWritesInPlace(c.o.args[0], c.source);
  const Common::Error error = RunOnSource(
      c,
      resizer::kFixSourceAfterRestore | (keep.empty() ? 0u : uint32_t{resizer::kApplyFileFilter}),
      &target, &request);
  return Finish(EndWritesInPlace(c.o.args[0], error));
}

int CmdReplay(Context& c) {
  if (int rc = OpenSource(c, !c.o.overlay); rc >= 0) return rc;
  Fdisk::JournalReplayDisk* replay = nullptr;
  resizer::ExecuteRequest request;
  request.replayDisk = &replay;
  Common::Error error = RunOnSource(c, resizer::kMakeReplayDisk, nullptr, &request);
  std::unique_ptr<Fdisk::JournalReplayDisk> owned(replay);
  if (c.unrecognised) return Finish(error);
  std::printf("journal=%s\n", owned ? "present" : "none");
  if (!error && owned && !c.o.overlay) {
    SayStopsOfWritesInPlace(c.o.args[0], c.source);
    error = EndWritesInPlace(c.o.args[0], owned->Commit());
  }
  return Finish(error);
}

// Refuses a command whose output shares bytes with a file it reads (the
// same file or device through any name or node, a loop device and its
// file, a disk and its partition, ...) or with another of its outputs: the
// output would destroy the input before or while it is read. A copy onto
// its own volume (the same file or device) is the move in place. Every
// volume written in place (a copy's existing destination, a format's
// existing image, a label set, a fix-up, a replay that commits) is
// refused while it, or anything over its bytes, is mounted. -1, or the
// exit code of the usage error.
int RefuseOutputsOnInputs(const Options& o, const std::string& command) {
  StagedOutput::RunFiles files;
  const std::string image = command == "copy" ? "SRC" : "IMAGE";
  if (!o.args.empty() && command != "format") files.Input(image, o.args[0]);
  for (const char* option : {"--select", "--keep", "--previous"})
    if (o.Has(option)) files.Input(option, o.Text(option));
  if (command == "copy" && o.args.size() >= 2) files.Output("DST", o.args[1], image, true);
  const bool writesImage = command == "fixup" || command == "format" ||
                           (command == "label" && (o.args.size() >= 2 || o.dirty)) ||
                           (command == "replay" && !o.overlay);
  if (writesImage && !o.args.empty()) files.Output("IMAGE", o.args[0], image, true);
  for (const char* option : {"--out", "--filter-out"})
    if (o.Has(option)) files.Output(option, o.Text(option));
  std::string why = files.Refusal();
  if (why.empty()) return -1;
  // The range a volume is read from does not narrow the comparison: the
  // file or device is what is compared, whole.
  if ((o.Has("--offset") || o.Has("--length")) && !o.args.empty() && command != "format" &&
      why.find(" " + image + " " + o.args[0] + " ") != std::string::npos)
    why += " (the whole of " + o.args[0] + " is compared, not only the range)";
  return Usage(why.c_str());
}

// An output file named by a folder is refused as the write would refuse
// it, but before any work is done for it; -1 when none is.
int RefuseFolderOutputs(const Options& o) {
  for (const char* option : {"--out", "--filter-out"}) {
    struct stat st {};
    if (!o.Has(option) || stat(o.Text(option).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    return FinishFile(kFileWriteError, o.Text(option), EISDIR);
  }
  return -1;
}

// The usage error of an option that `command` does not take (an output
// it would not write, a flag it would not honour, ignored without a word
// otherwise); empty when every option given is the command's.
std::string OptionNotTaken(const Options& o, const std::string& command) {
  // Every command reads its image at --offset/--length in sectors of
  // --sector-size (format places the volume it makes by --size instead of
  // --length) and takes the fault injection.
  static const std::map<std::string, std::vector<std::string>> kTaken = {
      {"detect", {}},
      {"check", {"--quick", "--full", "--mode"}},
      {"bitmap", {"--out", "--mode"}},
      {"label", {"--dirty", "--mode"}},
      {"format", {"--type", "--size", "--label", "--cluster"}},
      {"copy",
       {"--type", "--size", "--label", "--cluster", "--dst-offset", "--dst-sector-size",
        "--minimize", "--keep"}},
      {"list", {"--select", "--out", "--filter-out"}},
      {"hash", {"--previous", "--out"}},
      {"fixup", {"--keep"}},
      {"replay", {"--overlay"}}};
  std::vector<std::string> given;
  for (const auto& [name, value] : o.values) given.push_back(name);
  for (const auto& [name, set] : {std::pair{"--overlay", o.overlay}, std::pair{"--dirty", o.dirty},
                                  std::pair{"--full", o.full}, std::pair{"--minimize", o.minimize},
                                  std::pair{"--quick", o.quick}})
    if (set) given.push_back(name);
  const std::vector<std::string>& taken = kTaken.at(command);
  for (const std::string& name : given) {
    if (name == "--offset" || name == "--sector-size" || name == "--fail-read-at" ||
        name == "--fail-write-at" || name == "--short-write-at" ||
        name == "--cancel-after-writes" || (name == "--length" && command != "format") ||
        std::find(taken.begin(), taken.end(), name) != taken.end())
      continue;
    return command + " takes no " + name +
           (name == "--length" ? " (a new volume's size is --size)" : "");
  }
  return "";
}

// The usage error of a sector size, an offset or a volume size that no
// volume can have, before anything is opened or made; -1 when there is
// none. What an image or device in particular holds is judged once it is
// opened.
int RefuseSizes(const Options& o, const std::string& command) {
  for (const char* option : {"--sector-size", "--dst-sector-size"}) {
    uint64_t ss = 0;
    if (!o.Has(option)) continue;
    if (!NumberOption(o, option, 0, &ss)) return BadNumber(o);
    if (ss != 512 && ss != 1024 && ss != 2048 && ss != 4096)
      return Usage(
          ("sector size must be 512, 1024, 2048 or 4096, not " + std::to_string(ss)).c_str());
  }
  constexpr uint64_t kLargestFile = uint64_t{INT64_MAX};
  // Each offset and size alone: within the largest file, and whole sectors
  // of the size given for its image (any sector size is a multiple of
  // 512), so that no file is made for a request refused once it is open.
  // A copy's --size and --dst-offset are DST's, the rest the image read.
  for (const char* option : {"--offset", "--length", "--size", "--dst-offset"}) {
    uint64_t value = 0, ss = 512;
    if (!o.Has(option)) continue;
    const bool ofDestination = command == "copy" && (std::strcmp(option, "--size") == 0 ||
                                                     std::strcmp(option, "--dst-offset") == 0);
    if (!NumberOption(o, option, 0, &value) ||
        !NumberOption(o, ofDestination ? "--dst-sector-size" : "--sector-size", 512, &ss))
      return BadNumber(o);
    if (value > kLargestFile)
      return Usage((std::string(option) + " " + std::to_string(value) +
                    " is past the largest size a file may have (" + std::to_string(kLargestFile) +
                    " bytes)")
                       .c_str());
    if (value % ss != 0)
      return Usage((std::string(option) + " " + std::to_string(value) +
                    " is not a multiple of the sector size (" + std::to_string(ss) + ")")
                       .c_str());
  }
  // --size places a new volume (a copy's at --dst-offset where given),
  // --length the volume read.
  for (const char* option : {"--size", "--length"}) {
    uint64_t bytes = 0, offset = 0;
    if (!o.Has(option)) continue;
    const char* at =
        std::strcmp(option, "--size") == 0 && o.Has("--dst-offset") ? "--dst-offset" : "--offset";
    if (!NumberOption(o, option, 0, &bytes) || !NumberOption(o, at, 0, &offset))
      return BadNumber(o);
    // 0 would read as "not given" further on: the whole image, or nothing
    // to make a new one of.
    if (bytes == 0) return Usage((std::string(option) + " must be above 0").c_str());
    if (offset > kLargestFile - bytes)
      return Usage((std::string(option) + " " + std::to_string(bytes) + " at offset " +
                    std::to_string(offset) + " ends past the largest size a file may have (" +
                    std::to_string(kLargestFile) + " bytes)")
                       .c_str());
  }
  return -1;
}

}  // namespace

// The run itself; main adds the check that its results were written.
static int Main(int argc, char** argv) {
  StagedOutput::TakeOverEndings();
  if (argc < 2) return Usage("a command is needed");
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Options options;
  if (const std::string why = ParseOptions(argc, argv, &options); !why.empty())
    return Usage(why.c_str());
  Context c{options, {}, {}};
  const std::string command = argv[1];
  // Each command with the most arguments it takes besides options.
  static const std::map<std::string, std::pair<int (*)(Context&), size_t>> kCommands = {
      {"detect", {CmdDetect, 1}}, {"check", {CmdCheck, 1}},   {"bitmap", {CmdBitmap, 1}},
      {"label", {CmdLabel, 2}},   {"format", {CmdFormat, 1}}, {"copy", {CmdCopy, 2}},
      {"list", {CmdList, 1}},     {"hash", {CmdHash, 1}},     {"fixup", {CmdFixup, 1}},
      {"replay", {CmdReplay, 1}}};
  auto it = kCommands.find(command);
  if (it == kCommands.end()) return Usage(("unknown command " + command).c_str());
  if (options.args.size() > it->second.second) {
    const std::string why = "unexpected argument " + options.args[it->second.second] + " (" +
                            command + " takes " + std::to_string(it->second.second) +
                            (it->second.second == 1 ? " argument)" : " arguments)");
    return Usage(why.c_str());
  }
  if (const std::string why = OptionNotTaken(options, command); !why.empty())
    return Usage(why.c_str());
  // An empty name is no file: the system's "No such file" would blame a
  // file that nobody named.
  for (size_t i = 0; i < options.args.size(); ++i) {
    if (!options.args[i].empty() || (command == "label" && i == 1)) continue;
    const char* what = command != "copy" ? "IMAGE" : i == 0 ? "SRC" : "DST";
    return Usage((std::string(what) + " wants a file name, not ''").c_str());
  }
  for (const char* option : {"--out", "--filter-out", "--select", "--keep", "--previous"})
    if (options.Has(option) && options.Text(option).empty())
      return Usage((std::string(option) + " wants a file name, not ''").c_str());
  // Before anything is opened or made: a new image's name is no reason to
  // give for a type that does not exist.
  if (const std::string why = UnknownType(options); !why.empty()) return Usage(why.c_str());
  if (int rc = RefuseSizes(options, command); rc >= 0) return rc;
  if (int rc = RefuseFolderOutputs(options); rc >= 0) return rc;
  if (int rc = RefuseOutputsOnInputs(options, command); rc >= 0) return rc;
  return it->second.first(c);
}

int main(int argc, char** argv) {
  return StagedOutput::EndRun(Main(argc, argv));
}
