// Opening the volume of a command and running requests on it.
#include "fsproc/volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "common/text_conversion.h"
#include "file/file_error.h"
#include "fs/framework/creator_table.h"
#include "fs/framework/fs_errors.h"
#include "fs/framework/raw_buffer.h"
#include "fs/framework/signatures.h"
#include "fsproc/results.h"
#include "staged_output/writers.h"

namespace fsproc {

namespace {

// The kernel's logical sector size of the block device `path`, as the disk
// support takes it; 0 for an image file or when the kernel does not say
// (the open then reports why).
uint64_t KernelSectorSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  // Opened only to ask the kernel and closed again before the disk itself is opened.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int size = 0;
  const bool known = ioctl(fd, BLKSSZGET, &size) == 0 && size > 0;
  close(fd);
  return known ? static_cast<uint64_t>(size) : 0;
}

// Why `range` does not lie within `path` of `imageBytes` bytes, or empty.
// An image written (a format's or copy's that exists) is written in place,
// never enlarged.
std::string RangeOutside(const std::string& path, uint64_t imageBytes, const Range& range,
                         bool writable) {
  const std::string has = path + " has " + std::to_string(imageBytes) + " bytes";
  // Has to come first: once the offset is known to be within the image, the subtraction below
  // cannot wrap around.
  if (range.offset > imageBytes)
    return std::string(range.offsetOption) + " " + std::to_string(range.offset) +
           " lies past the end of " + path + " (" + std::to_string(imageBytes) + " bytes)";
  // A volume that would start where the image ends has no byte: the
  // command line asks for nothing there, which is no damage of the image.
  if (range.offset == imageBytes && range.offset != 0)
    return std::string(range.offsetOption) + " " + std::to_string(range.offset) +
           " is the end of " + path + " (" + std::to_string(imageBytes) +
           " bytes): no volume lies there";
  // Compares with what is left after the offset, since offset + bytes could overflow. In an image
  // of 1048576 bytes, offset 1048064 leaves 512, too few for a length of 1024. A length of 0 runs
  // to the end and passes, also for an empty image at offset 0.
  if (range.bytes == 0 || range.bytes <= imageBytes - range.offset) return "";
  return has + ", too few for " + range.bytesOption + " " + std::to_string(range.bytes) +
         " at offset " + std::to_string(range.offset) +
         (writable ? " (an image that exists is written in place, not enlarged)" : "");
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
  // Only the internal error code is looked at further; an internal error with a text outside the
  // table is returned unchanged.
  if (error.Code() != resizer::kErrInternal) return error;
  const std::string text = Common::ToUtf8(error.Text());
  for (const auto& r : kRefusals) {
    if (text != r.internal) continue;
    // PrintedType may read the volume's first sector, so the source has to be open here.
    const std::string said =
        std::string(r.what) + " is not offered for " + PrintedType(c.source) + " volumes.";
    return Common::Error(resizer::kErrUnsupportedFS, said.c_str(), OV_PLACE("NotOffered"));
  }
  return error;
}

}  // namespace

// A detection that failed does not count, even if the type is still none: something was found that
// did not read, and that error must not turn into "unrecognised".
bool NothingRecognised(const PartitionInformation& volume, const Common::Error& detection) {
  return !detection && volume.type == resizer::kFsNone;
}

// There are three outcomes: a message is a usage error, an empty string with `error` set is an
// image that could not be opened, and an empty string without it is success. Callers have to test
// both. On success `v` must stay at its address, since v->info points to its cancel flag.
std::string OpenVolume(const std::string& path, uint64_t given, uint64_t fallback,
                       const Range& range, bool writable, const Options& o, Volume* v,
                       Common::Error* error, bool* raiseOnCancel) {
  const uint64_t offset = range.offset, bytes = range.bytes;
  if (given != 0 && given != 512 && given != 1024 && given != 2048 && given != 4096)
    return "sector size must be 512, 1024, 2048 or 4096, not " + std::to_string(given);
  const uint64_t kernel = KernelSectorSize(path);
  if (kernel != 0 && given != 0 && given != kernel)
    return path + " has sectors of " + std::to_string(kernel) + " bytes, not " +
           std::to_string(given);
  // The kernel's size wins, then the given one, then `fallback`, which must not be 0 because the
  // checks below divide by the result.
  const uint64_t sectorSize = kernel != 0 ? kernel : given != 0 ? given : fallback;
  // Offset 1049088 is sector 2049 of 512 bytes, but is refused with sectors of 4096, where 512
  // bytes are left over.
  if (offset % sectorSize != 0 || bytes % sectorSize != 0)
    return "offset and size must be multiples of the sector size (" + std::to_string(sectorSize) +
           ")";
  v->file = Fdisk::FileDisk::Open(path, static_cast<int32_t>(sectorSize), writable, error);
  if (!v->file) return "";
  // The name is opened again here, after its output was checked and held:
  // a file moved onto the name in between is not written (a file's
  // identity has its inode, a device's has none).
  if (const Fdisk::DiskIdentity id = v->file->GetIdentity();
      writable &&
      StagedOutput::ReplacedSinceHeld(path, id.inode == 0, static_cast<dev_t>(id.device),
                                      static_cast<ino_t>(id.inode))) {
    // Closes the file that was opened by mistake and leaves v->file null, before a disk is built
    // on it.
    v->file.reset();
    *error = Common::Error(kFileLockFailed,
                           "replaced by another file after it was checked and held: refused "
                           "before any write, so nothing was written to it",
                           OV_PLACE("OpenVolume"));
    return "";
  }
  // An absent option leaves its fault at kNever. These options are parsed only after the image has
  // opened, so an image that does not open is reported before a bad number here.
  fsproc::Faults faults;
  if (!NumberOption(o, "--fail-read-at", faults.kNever, &faults.failReadAt) ||
      !NumberOption(o, "--fail-write-at", faults.kNever, &faults.failWriteAt) ||
      !NumberOption(o, "--short-write-at", faults.kNever, &faults.shortWriteAt) ||
      !NumberOption(o, "--cancel-after-writes", faults.kNever, &faults.cancelAfterWrites))
    return o.badNumber + " wants a decimal number, not '" + o.Text(o.badNumber.c_str()) + "'";
  // A caller may name another flag for the fault disk to raise; v->info below keeps the volume's
  // own flag either way.
  faults.cancelFlag = raiseOnCancel != nullptr ? raiseOnCancel : &v->cancel;
  // The fault disk holds a plain pointer to the file. Volume declares `file` before `disk`, so the
  // disk is destroyed first.
  v->disk = std::make_unique<fsproc::FaultDisk>(v->file.get(), faults);
  const uint64_t start = offset / sectorSize;
  const uint64_t diskSize = v->disk->GetSize();
  struct stat st {};
  // A regular file is measured by its exact length in bytes. For a block device stat gives no
  // useful length, so the disk's sector count is used.
  const uint64_t imageBytes = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                  ? static_cast<uint64_t>(st.st_size)
                                  : diskSize * sectorSize;
  if (std::string why = RangeOutside(path, imageBytes, range, writable); !why.empty()) return why;
  // Requests reach the image through the fault disk, not the file directly, or the injected faults
  // would not apply to them.
  v->info.disk = v->disk.get();
  v->info.sectorSize = static_cast<int32_t>(sectorSize);
  v->info.start = start;
  // In sectors: a length of 0 at start 2048 on a disk of 204800 sectors gives 202752. The
  // comparison keeps the unsigned difference from wrapping.
  v->info.size = bytes != 0 ? bytes / sectorSize : (diskSize > start ? diskSize - start : 0);
  v->info.allowedTypes = resizer::kAllTypes;
  v->info.cancelFlag = &v->cancel;
  return "";
}

std::string PrintedType(Volume& v) {
  const int32_t type = v.info.type;
  // Only the shared FAT code needs a look at the disk; a volume of no sectors has no first sector
  // to read.
  if (type != resizer::kFsFAT16 || v.info.size == 0) return resizer::TypeName(type);
  resizer::RawBuffer sector;
  const uint64_t ss = static_cast<uint64_t>(v.info.sectorSize);
  sector.Allocate(ss, ss);
  // A true result is an error. The name then falls back to "fat16", so printing a type never fails
  // the command. The read passes through the fault disk like any other.
  if (v.disk->IoOp(Fdisk::SimpleDisk::kRead, v.info.start, sector.Data(), 1)) return "fat16";
  const char* variant = resizer::FatVariant(Common::Bytes(sector.Data(), ss));
  return variant ? variant : "fat16";
}

// Returns -1 when the volume is open and the command may go on, else the exit code of what was
// already printed. Without --sector-size, 0 is passed on, and OpenVolume takes the kernel's size
// or 512.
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

std::string SectorSizeHint(const Context& c) {
  // With a size given or known from the kernel there is nothing to guess. Argument 0 must exist,
  // which OpenSource has checked.
  if (c.o.Has("--sector-size") || KernelSectorSize(c.o.args[0]) != 0) return "";
  uint64_t offset = 0, length = 0;
  if (!NumberOption(c.o, "--offset", 0, &offset) || !NumberOption(c.o, "--length", 0, &length))
    return "";
  // 512 is left out, being the size the image was just read in. The smallest size that finds
  // something gives the hint.
  for (uint64_t ss : {1024, 2048, 4096}) {
    Volume probe;
    Common::Error error;
    // Each probe is a fresh volume opened for reading only, leaving c.source alone. A size that
    // does not divide the range is passed over: offset 2048 is tried in sectors of 1024 and 2048
    // but not 4096.
    if (!OpenVolume(c.o.args[0], ss, ss, {offset, length}, false, c.o, &probe, &error).empty() ||
        error)
      continue;
    const std::string size = std::to_string(ss);
    // A file system that is detected but does not read ends the search as well; larger sizes are
    // not tried after it.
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

// Prints the verdict and any hint itself but not the result: the returned error still has to be
// finished by the caller.
Common::Error Unrecognised(Context& c, const char* where) {
  c.unrecognised = true;
  std::printf("verdict=unrecognised\n");
  if (const std::string hint = SectorSizeHint(c); !hint.empty())
    std::printf("hint=%s\n", hint.c_str());
  return resizer::InvalidFileSystem(OV_PLACE(where));
}

Common::Error RunOnSource(Context& c, uint32_t flags, TargetParameters* target,
                          resizer::ExecuteRequest* request) {
  // Detection fills a copy, so the request below starts from the volume as it was opened.
  PartitionInformation probe = c.source.info;
  const Common::Error detection = resizer::DetectFileSystem(probe);
  // A detection error passes this test on purpose: the request detects again, and its own error is
  // the one returned.
  if (NothingRecognised(probe, detection)) {
    std::printf("type=%s\n", resizer::TypeName(resizer::kFsNone));
    return Unrecognised(c, "RunOnSource");
  }
  // Lives only for this call, so what the request learned is copied into c.source.info before
  // returning.
  PartitionInformation output = c.source.info;
  request->flags = resizer::kDetectSource | resizer::kSaveSourceInfo | flags;
  request->target = target;
  request->source = &c.source.info;
  request->output = &output;
  Common::Error error = resizer::RunRequest(*request);
  // PrintedType looks at c.source, so the detected type goes there first. The type= line is
  // printed even when the request failed.
  c.source.info.type = output.type;
  std::printf("type=%s\n", PrintedType(c.source).c_str());
  c.source.info = output;
  // Comes last, as its message names the source's type.
  return NotOffered(error, c);
}

bool ReadFlags(const Context& c, uint32_t fallback, uint32_t* flags) {
  if (!c.o.Has("--mode")) {
    *flags = fallback;
    return true;
  }
  uint64_t mode = 0;
  // A number above kCheckMode is refused before it is combined with the flags, where it could set
  // bits that are not part of the mode. `flags` is left unset on false.
  if (!ParseNumber(c.o.Text("--mode"), &mode) || mode > resizer::kCheckMode) return false;
  *flags = resizer::kReadSourceStructures | static_cast<uint32_t>(mode);
  return true;
}

int BadMode(const Options& o) {
  // The joined string is a temporary that lives until Usage has returned, so its pointer may be
  // passed here.
  return Usage(("--mode wants a check mode from 0 to 3, not '" + o.Text("--mode") + "'").c_str());
}

}  // namespace fsproc
