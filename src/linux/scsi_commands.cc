// INQUIRY and READ CAPACITY(16), the virtio guard, and the optical list.
#include "linux/scsi_commands.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file/dir_types.h"
#include "linux/device_handle.h"
#include "linux/device_tables.h"
#include "linux/disk_startup.h"
#include "linux/disk_support.h"

namespace LinuxEx {
namespace {

// Byte 4 is the allocation length, 36, and agrees with the transfer length given in both INQUIRY
// paths.
const unsigned char kInquiryCommand[6] = {0x12, 0, 0, 0, 36, 0};

// A field of the INQUIRY data up to its first NUL.
std::string InquiryField(const unsigned char* data, size_t offset, size_t length) {
  // The fields have a fixed width and need not end in a NUL, so the length bounds the search.
  // Padding blanks stay in the result.
  const char* text = reinterpret_cast<const char*>(data + offset);
  return std::string(text, strnlen(text, length));
}

// The /dev/sg node of a SCSI address (kernels before 2.6), or "".
std::string FindGenericNode(DiskSupport& support, const UnixVolID& disk) {
  // The nodes are probed once per process and the answers kept, so a node that appears later is
  // not found.
  static bool filled = false;
  static bool present[32];
  static uint32_t id_words[32];
  if (!filled) {
    filled = true;
    for (unsigned n = 0; n < 32; ++n) {
      const std::string path = support.RootPath("/dev/sg") + std::to_string(n);
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      uint32_t idlun[2] = {};
      present[n] = SafeIoctl(support, fd, kScsiIoctlGetIdLun, idlun) == 0;
      id_words[n] = idlun[0];
      close(fd);
    }
  }
  // Packs the address the way the kernel reports it: host in the top byte, then bus, lun and
  // target. Host 1, bus 0, lun 0, target 2 gives 0x01000002.
  const uint32_t want = (disk.host << 24) | ((disk.bus & 0xFF) << 16) | ((disk.lun & 0xFF) << 8) |
                        (disk.target & 0xFF);
  for (unsigned n = 0; n < 32; ++n)
    if (present[n] && id_words[n] == want) return support.RootPath("/dev/sg") + std::to_string(n);
  return std::string();
}

}  // namespace

// The request only points at the command, data and sense buffers, so these must outlive the ioctl
// that uses it.
sg_io_hdr_t ScsiReadRequest(unsigned char* command, unsigned char command_length,
                            unsigned char* data, unsigned length, unsigned char (&sense)[32],
                            unsigned timeout_ms) {
  sg_io_hdr_t io = {};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = command_length;
  io.mx_sb_len = sizeof(sense);
  io.dxfer_len = length;
  io.dxferp = data;
  io.cmdp = command;
  io.sbp = sense;
  io.timeout = timeout_ms;
  return io;
}

bool IsScsiIoctlAllowed(DiskSupport& support, int fd, unsigned long request) {
  // Requests other than these three pass without a look at the descriptor. Of the rest, only block
  // nodes are tested for virtio, so a character node such as /dev/sg0 passes.
  if (request != kScsiIoctlSendCommand && request != kSgIo && request != kScsiIoctlGetIdLun)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode) && IsVirtioBlk(support, DeviceMajor(st.st_rdev), DeviceMinor(st.st_rdev)))
    return false;
  return true;
}

int SafeIoctl(DiskSupport& support, int fd, unsigned long request, void* argument) {
  if (!IsScsiIoctlAllowed(support, fd, request)) {
    errno = EINVAL;
    return -1;
  }
  return support.DeviceIoctl(fd, request, argument);
}

bool ScsiInquirySgIo(DiskSupport& support, int fd, unsigned char* buffer) {
  // False here sends ScsiInquiry to the older request.
  if (!support.IsKernel26OrLater()) return false;
  memset(buffer, 0, kInquiryBufferSize);
  unsigned char command[6];
  // The request takes a writable command pointer, so the constant is copied first.
  memcpy(command, kInquiryCommand, sizeof(command));
  unsigned char sense[32] = {};
  sg_io_hdr_t io =
      ScsiReadRequest(command, sizeof(command), buffer + kInquiryDataOffset, 36, sense, 0);
  return SafeIoctl(support, fd, kSgIo, &io) == 0;
}

bool ScsiInquiry(DiskSupport& support, const std::string& path, unsigned char* buffer) {
  // O_NONBLOCK lets an optical drive without a disc be opened.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ScsiInquirySgIo(support, fd, buffer);
  if (!ok) {
    // The failed attempt may have left bytes behind, and the older request needs its input length,
    // the first word, to be zero.
    memset(buffer, 0, kInquiryBufferSize);
    buffer[4] = 36;  // output length (32-bit, little-endian)
    // The command goes where the reply will be written over it, so callers find the data at the
    // same offset whichever request succeeded.
    memcpy(buffer + kInquiryDataOffset, kInquiryCommand, sizeof(kInquiryCommand));
    ok = SafeIoctl(support, fd, kScsiIoctlSendCommand, buffer) == 0;
  }
  close(fd);
  return ok;
}

bool IsDevicePresent(DiskSupport& support, const std::string& path) {
  unsigned char buffer[kInquiryBufferSize] = {};
  // A device that cannot answer INQUIRY counts as present; only a clear answer rules one out.
  if (!ScsiInquiry(support, path, buffer)) return true;
  const unsigned char* data = buffer + kInquiryDataOffset;
  const bool removable = (data[1] & 0x80) != 0;
  const bool format_above_1 = (data[3] & 0x0F) > 1;
  // The top three bits of byte 0 are the peripheral qualifier: 0x25 gives 1, not connected, while
  // 0x05 gives 0.
  const bool not_connected = (data[0] >> 5) == 1;
  return !(removable && format_above_1 && not_connected);
}

bool ReadCapacity16(DiskSupport& support, const std::string& path, unsigned char* buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char command[16] = {0x9E, 0x10};
  // The low byte of the allocation length: 0x20 is 32, the size of the buffer.
  command[13] = 0x20;
  unsigned char sense[32] = {};
  sg_io_hdr_t io =
      ScsiReadRequest(command, sizeof(command), buffer, kReadCapacity16Size, sense, 20000);
  const int result = support.DeviceIoctl(fd, kSgIo, &io);
  close(fd);
  if (result != 0) return false;
  // `resid` is the number of bytes not transferred. With 20 left over, bytes 12 to 31 are cleared,
  // so the caller does not take old contents for an answer.
  if (io.resid >= 1 && io.resid <= 32)
    memset(buffer + kReadCapacity16Size - io.resid, 0, static_cast<size_t>(io.resid));
  if (io.host_status == 0 && (io.driver_status & 0x0F) == 0 && io.status == 0) return true;
  // A status other than good can still be a success when the sense data reports no error. Without
  // sense data it is a failure.
  if ((sense[0] & 0x70) != 0x70) return false;
  const unsigned char code = sense[0] & 0x7F;
  // Fixed-format sense (0x70, 0x71) keeps its key in byte 2, descriptor format (0x72, 0x73) in
  // byte 1. Key 0 means no error.
  if (code == 0x70 || code == 0x71) return (sense[2] & 0x0F) == 0;
  if (code == 0x72 || code == 0x73) return (sense[1] & 0x0F) == 0;
  return false;
}

bool IsRecorderByInquiry(const char* vendor, const char* product) {
  return strncasecmp(vendor, "Iomega", 6) == 0 && strncasecmp(product, "RRD", 3) == 0;
}

void EnumOpticalDevices(DiskSupport& support, std::vector<backupmedia::MediaDeviceInfo>& list) {
  {
    // Decided under the mutex: two first users start the support once.
    MutexHold hold(support.DiskSupportMutex());
    if (!support.Initialised()) {
      int status = 0;
      InitInternals(support, status);
      if (!support.Initialised()) return;
    }
  }
  // Called after the mutex is released, because it takes the map mutex first and the disk support
  // mutex second.
  DoEnumOpticalDevices(support, list);
}

void DoEnumOpticalDevices(DiskSupport& support, std::vector<backupmedia::MediaDeviceInfo>& list) {
  list.clear();
  MutexHold map_hold(support.GenericMapMutex());
  // The map is rebuilt along with the list, under a lock held to the end, so BlockDeviceOfGeneric
  // cannot see it half filled.
  support.GenericToBlock().clear();
  MutexHold hold(support.DiskSupportMutex());
  for (const auto& [index, disk] : support.GetDisksMap()) {
    if (!disk.cdrom) continue;
    backupmedia::MediaDeviceInfo record;
    record.devicePath = "-dev=";
    record.noNameCompare = true;
    std::string generic = disk.device;
    if (support.DevfsInUse()) {
      // Under devfs the generic node sits beside the block node: ".../lun0/cd" becomes
      // ".../lun0/generic". A drive whose path has no "/cd" is left out of the list.
      const size_t cd = generic.rfind("/cd");
      if (cd == std::string::npos) continue;
      generic = generic.substr(0, cd) + "/generic";
    } else if (!support.IsKernel26OrLater() && disk.interface == kInterfaceScsi) {
      const std::string node = FindGenericNode(support, disk);
      if (!node.empty()) generic = node;
    }
    record.devicePath += generic;
    support.GenericToBlock()[generic] = disk.device;
    unsigned char inquiry[kInquiryBufferSize] = {};
    // A drive that does not answer is still listed, with these three texts left empty.
    if (ScsiInquiry(support, generic, inquiry)) {
      record.vendor = InquiryField(inquiry, kInquiryDataOffset + 8, 8);
      record.product = InquiryField(inquiry, kInquiryDataOffset + 16, 16);
      record.revision = InquiryField(inquiry, kInquiryDataOffset + 32, 4);
    }
    const bool recorder = IsRecorderByInquiry(record.vendor.c_str(), record.product.c_str());
    record.kind = recorder || disk.writable_media ? backupmedia::kMediaOpticalRecorder
                                                  : backupmedia::kMediaOpticalDrive;
    // The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 stays 0xE9.
    for (char c : disk.hname + ":/") record.displayName.push_back(static_cast<unsigned char>(c));
    list.push_back(std::move(record));
  }
}

// A path the last enumeration did not record comes back unchanged, so a caller may pass a block
// node as well.
std::string BlockDeviceOfGeneric(DiskSupport& support, const std::string& path) {
  MutexHold hold(support.GenericMapMutex());
  const auto it = support.GenericToBlock().find(path);
  return it == support.GenericToBlock().end() ? path : it->second;
}

}  // namespace LinuxEx
