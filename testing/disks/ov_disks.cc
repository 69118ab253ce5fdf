// ov_disks: the disks and volumes of this machine as the process-wide disk
// support sees them, for tests and a person at a terminal. Output is
// key=value lines on standard output. Exit 0 on success, 1 when the disk
// support or the device fails (its reason, and what the support runs
// without, on standard error), 2 on a usage error.
//
//   list                        one line per disk, drive and volume
//   read DEVICE OFFSET LENGTH   the sha256 of LENGTH bytes at byte OFFSET
//                               (both decimal), read through the volume I/O
//   watch SECONDS               one line per change event the support sends
//                               (SECONDS decimal, up to 86400),
//                               with what it did to the device: added (the
//                               maps list it now, not before), removed (the
//                               reverse) or changed, and when (at_ms, the
//                               system's monotonic clock in milliseconds)
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "fsproc/linux_fs_detector.h"
#include "linux/device_handle.h"
#include "linux/process_disk_support.h"
#include "linux/volume_io.h"
#include "staged_output/staged_output.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;
constexpr uint64_t kReadChunk = 1 << 20;  // bytes per volume I/O request

const char kUsage[] =
    "usage: ov_disks COMMAND ARGS\n"
    "  list                        disks, drives and volumes of this machine\n"
    "  read DEVICE OFFSET LENGTH   sha256 of LENGTH bytes at byte OFFSET (decimal numbers)\n"
    "  watch SECONDS               print each change event for SECONDS (decimal, up to 86400)\n";

// A usage error: what was wrong, and where the usage is.
int Usage(const std::string& why) {
  std::fprintf(stderr, "ov_disks: %s\nTry 'ov_disks --help' for the usage.\n", why.c_str());
  return kExitUsage;
}

// A decimal number of the command line: digits only (no sign, blank, "0x"
// or "h"), within 64 bits.
bool ParseDecimal(const char* text, uint64_t* out) {
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, *out, 10);
  return text != end && error == std::errc() && stop == end;
}

// Starts the process's disk support. Why it did not start, or what it runs
// without (the snapshot module's control node, which a user other than
// root cannot open), goes to standard error.
bool Start() {
  LinuxEx::SetProcessFileSystemDetector(fsproc::LinuxFileSystemDetector());
  const bool started = LinuxEx::StartProcessDiskSupport();
  LinuxEx::DiskSupport& support = LinuxEx::ProcessDiskSupport();
  std::string reason;
  bool without_control = false;
  {
    MutexHold hold(support.DiskSupportMutex());
    reason = support.ControlFailure().Describe();
    without_control = support.RunsWithoutControlDevice();
    if (support.DiskSupportState() == 2) reason = "it is stopped for good";
  }
  if (!started) {
    std::fprintf(stderr, "ov_disks: the disk support did not start: %s\n",
                 reason.empty() ? "no reason was given" : reason.c_str());
    return false;
  }
  if (!reason.empty())
    std::fprintf(stderr, "ov_disks: the disk support %s: %s\n",
                 without_control ? "runs without the snapshot module's control node"
                                 : "lists only optical and floppy drives",
                 reason.c_str());
  return true;
}

// The texts of an error's chain, outermost first.
std::string ErrorText(const Common::Error& error) {
  std::string text;
  for (const Common::ErrorRecord* r = error.Record(); r != nullptr; r = r->cause) {
    std::string part;
    for (char16_t unit : r->Text()) part.push_back(static_cast<char>(unit & 0xFF));
    if (part.empty()) continue;
    text += (text.empty() ? "" : ": ") + part;
  }
  return text;
}

const char* KindOf(const UnixVolID& record, bool disk) {
  if (!disk) return "volume";
  if (record.cdrom) return "optical";
  if (record.floppy) return "floppy";
  return "disk";
}

void PrintRecord(uint32_t index, const UnixVolID& record, bool disk) {
  const uint64_t sector = record.sectorSize == kUnknownSectorSize ? 0 : record.sectorSize;
  std::printf("kind=%s index=%" PRIu32 " device=%s name=%s major=%" PRIu32 " minor=%" PRIu32
              " size=%" PRIu64 " sector_size=%" PRIu64 " fs=%s\n",
              KindOf(record, disk), index, record.device.c_str(), record.hname.c_str(),
              record.major, record.minor, record.size * sector, sector, record.fstype.c_str());
}

int CmdList() {
  if (!Start()) return kExitFailed;
  LinuxEx::DiskSupport& support = LinuxEx::ProcessDiskSupport();
  MutexHold hold(support.DiskSupportMutex());
  for (const auto& [index, record] : support.GetDisksMap()) PrintRecord(index, record, true);
  for (const auto& [index, record] : support.GetVolsMap()) PrintRecord(index, record, false);
  return kExitOk;
}

// The record of `path`: the enumeration's when it listed the device, else
// one made from the node itself with the kernel's sector size and length.
// False, with the reason on standard error, when it is no block device this
// process can read.
bool RecordOfNode(LinuxEx::DiskSupport& support, const std::string& path, UnixVolID& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "ov_disks: cannot examine %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  if (!S_ISBLK(st.st_mode)) {
    std::fprintf(stderr, "ov_disks: %s is not a block device\n", path.c_str());
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "ov_disks: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  close(fd);
  {
    MutexHold hold(support.DiskSupportMutex());
    for (const auto* map : {&support.GetDisksMap(), &support.GetVolsMap()})
      for (const auto& [index, record] : *map)
        if (makedev(record.major, record.minor) == st.st_rdev &&
            record.sectorSize != kUnknownSectorSize) {
          out = record;
          return true;
        }
  }
  out = support.NewRecord(major(st.st_rdev), minor(st.st_rdev));
  out.device = path;
  LinuxEx::DeviceFileHolder file = support.Devices().GetDeviceEntry(out)->AcquireMain();
  int sector = 0;
  uint64_t bytes = 0;
  if (!file || (*file)->Ioctl(LinuxEx::kBlkSszGet, &sector) != 0 || sector <= 0 ||
      (*file)->Ioctl(LinuxEx::kBlkGetSize64, &bytes) != 0) {
    std::fprintf(stderr, "ov_disks: the kernel gives no sector size and length of %s\n",
                 path.c_str());
    return false;
  }
  out.sectorSize = static_cast<uint32_t>(sector);
  out.size = bytes / out.sectorSize;
  return true;
}

int CmdRead(const char* path, const char* offset_text, const char* length_text) {
  uint64_t offset = 0, length = 0;
  for (const auto& [name, text, value] :
       {std::tuple{"OFFSET", offset_text, &offset}, std::tuple{"LENGTH", length_text, &length}})
    if (!ParseDecimal(text, value))
      return Usage(std::string(name) + " is a decimal byte count, not '" + text + "'");
  if (!Start()) return kExitFailed;
  LinuxEx::DiskSupport& support = LinuxEx::ProcessDiskSupport();
  UnixVolID record;
  if (!RecordOfNode(support, path, record)) return kExitFailed;
  const uint64_t sector = record.sectorSize;
  const uint64_t device_bytes = record.size * sector;
  if (offset > device_bytes || length > device_bytes - offset) {
    std::fprintf(stderr, "ov_disks: the range ends past the device (%" PRIu64 " bytes)\n",
                 device_bytes);
    return kExitFailed;
  }
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
  LinuxEx::VolumeIo io(support, record);
  std::vector<unsigned char> buffer(kReadChunk + sector);
  uint64_t at = offset;
  const uint64_t end = offset + length;
  while (at < end) {
    // Whole sectors around the wanted bytes, at most one chunk at a time.
    const uint64_t first = at / sector;
    const uint64_t count =
        std::min<uint64_t>((end - first * sector + sector - 1) / sector, kReadChunk / sector);
    if (Common::Error error = io.OpInt(LinuxEx::OP_READ, first, buffer.data(), count)) {
      std::fprintf(stderr, "ov_disks: read failed at sector %" PRIu64 ": 0x%X %s\n", first,
                   static_cast<unsigned>(error.Code()), ErrorText(error).c_str());
      EVP_MD_CTX_free(hash);
      return kExitFailed;
    }
    const uint64_t skip = at - first * sector;
    const uint64_t take = std::min(count * sector - skip, end - at);
    EVP_DigestUpdate(hash, buffer.data() + skip, take);
    at += take;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(hash, digest, &digest_length);
  EVP_MD_CTX_free(hash);
  std::printf("device=%s offset=%" PRIu64 " length=%" PRIu64 " sha256=", path, offset, length);
  for (unsigned i = 0; i < digest_length; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
  return kExitOk;
}

const char* EventName(uint32_t code) {
  switch (code) {
    case LinuxEx::kHookDisksChanged:
      return "disks-changed";
    case LinuxEx::kHookVolumesChanged:
      return "volumes-changed";
    case LinuxEx::kHookDiskChanged:
      return "disk-changed";
    case LinuxEx::kHookVolumeChanged:
      return "volume-changed";
    default:
      return "other";
  }
}

using DeviceSet = std::set<std::pair<uint32_t, uint32_t>>;

// The major and minor numbers of every disk and volume the maps list.
DeviceSet ListedDevices() {
  LinuxEx::DiskSupport& support = LinuxEx::ProcessDiskSupport();
  MutexHold hold(support.DiskSupportMutex());
  DeviceSet devices;
  for (const auto* map : {&support.GetDisksMap(), &support.GetVolsMap()})
    for (const auto& [index, record] : *map) devices.insert({record.major, record.minor});
  return devices;
}

// The devices listed at the start and after each device's own events: a
// client learns whether a device came or went from the maps, which the
// support enumerates again before it tells its clients. Only the device an
// event names is updated, since an enumeration for one event may already
// list a device whose own event is still to come.
struct Listed {
  std::mutex mutex;
  DeviceSet devices;
};

void PrintEvent(const LinuxEx::hook_message* messages, void* context) {
  auto& listed = *static_cast<Listed*>(context);
  std::lock_guard<std::mutex> hold(listed.mutex);
  const DeviceSet now = ListedDevices();
  for (; messages->code != LinuxEx::kHookEnd; ++messages) {
    const std::pair<uint32_t, uint32_t> device{messages->major, messages->minor};
    const bool was = listed.devices.count(device) != 0;
    const bool is = now.count(device) != 0;
    if (is)
      listed.devices.insert(device);
    else
      listed.devices.erase(device);
    const char* change = is == was ? "changed" : (is ? "added" : "removed");
    std::printf("event=%s code=%" PRIu32 " major=%" PRIu32 " minor=%" PRIu32
                " change=%s at_ms=%" PRId64 "\n",
                EventName(messages->code), messages->code, messages->major, messages->minor, change,
                Common::MonotonicMs());
  }
  // The notifier's thread runs with every signal blocked: a reader that
  // went shows here as EPIPE, not as the SIGPIPE that stops the run, and
  // the watch would go on to its end and fail then over output it could
  // not write. Raised for the process, the signal reaches the main thread,
  // which stops the run by it as the README says.
  if (std::fflush(stdout) != 0 && errno == EPIPE) kill(getpid(), SIGPIPE);
}

int CmdWatch(const char* seconds_text) {
  uint64_t seconds = 0;
  if (!ParseDecimal(seconds_text, &seconds) || seconds > 86400)
    return Usage(std::string("SECONDS is a decimal count up to 86400, not '") + seconds_text + "'");
  if (!Start()) return kExitFailed;
  static Listed listed;
  listed.devices = ListedDevices();
  LinuxEx::DiskNotifier& notifier = LinuxEx::DiskNotifier::GetInstance();
  notifier.RegisterBlkHookCallback(&PrintEvent, &listed);
  std::printf("watching=%" PRIu64 "\n", seconds);
  std::fflush(stdout);
  Common::Sleep(static_cast<uint32_t>(seconds * 1000));
  notifier.UnregisterBlkHookCallback(&PrintEvent);
  return kExitOk;
}

}  // namespace

// The run itself; main adds the check that its results were written.
static int Main(int argc, char** argv) {
  // A reader that goes stops the run as SIGINT or SIGTERM does; ov_disks
  // makes no file, so nothing is left to remove or say.
  StagedOutput::TakeOverEndings();
  if (argc < 2) return Usage("a command is needed");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "list" && argc == 2) return CmdList();
  if (command == "read" && argc == 5) return CmdRead(argv[2], argv[3], argv[4]);
  if (command == "watch" && argc == 3) return CmdWatch(argv[2]);
  if (command != "list" && command != "read" && command != "watch")
    return Usage("unknown command " + command);
  return Usage(command + " takes " +
               (command == "list"   ? "no arguments"
                : command == "read" ? "DEVICE OFFSET LENGTH"
                                    : "SECONDS"));
}

int main(int argc, char** argv) {
  return StagedOutput::EndRun(Main(argc, argv));
}
