// Device files, their lock holders, the aligned buffer, the cached identify
// and INQUIRY data, and the device registry.
#include "linux/device_handle.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "linux/disk_support.h"
#include "linux/hook_module.h"
#include "linux/raw_binding.h"
#include "linux/scsi_commands.h"

namespace LinuxEx {
namespace {

constexpr unsigned long kHdioGetIdentity = 0x030D;
constexpr unsigned long kHdioDriveCmd = 0x031F;
constexpr int kOpenAttempts = 5;
constexpr uint32_t kOpenRetryMs = 200;

bool IsAtaVendor(const unsigned char* inquiry) {
  return memcmp(inquiry + kInquiryDataOffset + 8, "ATA     ", 8) == 0;
}

// A CHECK CONDITION answer is accepted only with a sense key of NO SENSE.
bool SenseIsNoSense(const unsigned char* sense) {
  if ((sense[0] & 0x70) != 0x70) return false;
  const unsigned char key = (sense[0] & 0x7F) >= 0x72 ? sense[1] & 0x0F : sense[2] & 0x0F;
  return key == 0;
}

}  // namespace

DeviceFile::DeviceFile(DiskSupport& support, std::string path, int flags)
    : support_(support), path_(std::move(path)), flags_(flags) {
  // Old kernels give unbuffered access through a raw device bound to the node.
  if (!support_.IsKernel26OrLater()) raw_ = BindRawDevice(support_, path_, -1);
}

DeviceFile::~DeviceFile() {
  MutexHold hold(lock_);
  if (fd_ >= 0) close(fd_);
  UnbindRawDevice(support_, raw_);
}

int DeviceFile::OpenPath(int flags) const {
  return open(path_.c_str(), flags | O_CLOEXEC);
}

void DeviceFile::OpenFirst() {
  opened_once_ = true;
  if (flags_ != -1) {
    fd_ = OpenPath(flags_);
    return;
  }
  flags_ = support_.IsKernel26OrLater() ? O_DIRECT : 0;
  probe_pending_ = true;
  int fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    fd = OpenPath(flags_);
    if (fd >= 0) break;
    if (errno != ENOENT) break;
    support_.Sleeper().Sleep(kOpenRetryMs);
  }
  if (fd >= 0) Probe(fd);
}

void DeviceFile::Probe(int fd) {
  // A device that cannot read its first page with these flags is not usable.
  const size_t page = static_cast<size_t>(PageSize());
  void* probe = nullptr;
  if (posix_memalign(&probe, page, page) != 0) {
    // No answer yet: the next open probes again.
    close(fd);
    errno = ENOMEM;
    return;
  }
  errno = 0;
  const ssize_t got = pread(fd, probe, page, 0);
  const int read_errno = got < 0 ? errno : EIO;
  free(probe);
  probe_pending_ = false;
  if (got == static_cast<ssize_t>(page) || (got > 0 && EndsAt(fd, static_cast<uint64_t>(got)))) {
    fd_ = fd;
    return;
  }
  close(fd);
  refused_ = true;
  refusal_errno_ = read_errno;
  errno = read_errno;
}

bool DeviceFile::EndsAt(int fd, uint64_t bytes) const {
  uint64_t size = 0;
  return support_.DeviceIoctl(fd, kBlkGetSize64, &size) == 0 && size == bytes;
}

bool DeviceFile::EnsureOpen() {
  if (fd_ >= 0) return true;
  MutexHold hold(lock_);
  if (fd_ >= 0) return true;
  if (refused_) {
    errno = refusal_errno_;
    return false;
  }
  if (!opened_once_) {
    OpenFirst();
  } else if (probe_pending_) {
    // The first open found no node: the first descriptor is probed now.
    const int fd = OpenPath(flags_);
    if (fd >= 0) Probe(fd);
  } else {
    fd_ = OpenPath(flags_);
  }
  if (fd_ < 0) return false;
  if (support_.IsKernel26OrLater() && support_.ControlFd() >= 0) {
    int32_t announced = fd_;
    support_.DeviceIoctl(support_.ControlFd(), kHookAnnounceFd, &announced);
  }
  return true;
}

int DeviceFile::ReopenRW() {
  MutexHold hold(lock_);
  if (refused_) return -1;
  if ((flags_ & O_RDWR) != 0) return fd_;
  const int fd = OpenPath((flags_ & ~O_ACCMODE) | O_RDWR);
  if (fd < 0) return fd_;
  if (fd_ < 0) {
    fd_ = fd;
  } else if (dup3(fd, fd_, O_CLOEXEC) == fd_) {
    close(fd);
  } else {
    close(fd_);
    fd_ = fd;
  }
  flags_ |= O_RDWR;
  return fd_;
}

bool DeviceFile::Close() {
  MutexHold hold(lock_);
  const bool closed = fd_ >= 0 && close(fd_) == 0;
  fd_ = -1;
  if (flags_ != -1) flags_ &= ~O_RDWR;
  return closed;
}

ssize_t DeviceFile::Read(void* buffer, size_t count, uint64_t offset) {
  return pread64(fd_, buffer, count, static_cast<off64_t>(offset));
}

ssize_t DeviceFile::Write(const void* buffer, size_t count, uint64_t offset) {
  return pwrite64(ReopenRW(), buffer, count, static_cast<off64_t>(offset));
}

int DeviceFile::Ioctl(unsigned long request, void* argument) {
  return SafeIoctl(support_, fd_, request, argument);
}

std::unique_ptr<DeviceFileLock> DeviceFileLock::Acquire(DeviceFile& file,
                                                        std::shared_ptr<const void> owner) {
  file.Lock().Lock();
  if (file.Descriptor() >= 0)
    return std::unique_ptr<DeviceFileLock>(new DeviceFileLock(file, std::move(owner)));
  file.Lock().Unlock();
  if (!file.EnsureOpen()) return nullptr;
  return Acquire(file, std::move(owner));
}

AlignedBuffer::~AlignedBuffer() {
  free(memory_);
}

size_t AlignedBuffer::Size() {
  return static_cast<size_t>(PageSize()) * 64;
}

unsigned char* AlignedBuffer::Get() {
  MutexHold hold(lock_);
  if (memory_ == nullptr &&
      posix_memalign(&memory_, static_cast<size_t>(PageSize()), Size()) != 0) {
    memory_ = nullptr;
  }
  return static_cast<unsigned char*>(memory_);
}

DeviceEntry::DeviceEntry(DiskSupport& support, const std::string& path, int flags)
    : support_(support), main_(support, path, flags) {
  if (main_.RawBinding() != -1) sync_ = std::make_unique<DeviceFile>(support, path, O_SYNC);
}

void DeviceEntry::CloseFiles() {
  if (sync_) sync_->Close();
  main_.Close();
}

bool DeviceEntry::AtaPassThroughIdentify(unsigned char (&data)[kAtaIdentifySize]) {
  DeviceFileHolder file = AcquirePreferSync();
  if (!file) return false;
  unsigned char cdb[16] = {0x85, 0x08, 0x2E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};
  unsigned char sense[32] = {};
  sg_io_hdr_t io = ScsiReadRequest(cdb, sizeof(cdb), data, kAtaIdentifySize, sense, 20000);
  if ((*file)->Ioctl(kSgIo, &io) != 0) return false;
  if (io.host_status != 0 || (io.driver_status & 0x0F) != 0 || io.status != 0)
    return SenseIsNoSense(sense);
  return true;
}

bool DeviceEntry::ReadIdentify(const UnixVolID& record, unsigned char (&data)[kAtaIdentifySize]) {
  bool have = false;
  {
    DeviceFileHolder file = AcquirePreferSync();
    if (file) {
      memset(data, 0, sizeof(data));
      if ((*file)->Ioctl(kHdioGetIdentity, data) == 0) {
        have = true;
        if ((Common::LoadLe16(data) & 0x8000) != 0) return true;
      }
    }
  }
  if (record.cdrom) return have;
  unsigned char fresh[kAtaIdentifySize] = {};
  switch (record.interface) {
    case kInterfaceAta:
    case kInterfaceSata: {
      unsigned char command[4 + kAtaIdentifySize] = {0xEC, 0, 0, 1};
      DeviceFileHolder file = AcquirePreferSync();
      if (file && (*file)->Ioctl(kHdioDriveCmd, command) == 0) {
        memcpy(data, command + 4, kAtaIdentifySize);
        return true;
      }
      break;
    }
    case kInterfaceScsi: {
      const unsigned char* inquiry = GetInquiry(record);
      if (inquiry == nullptr || !IsAtaVendor(inquiry)) return have;
      break;
    }
    case kInterfaceUsb:
      break;
    default:
      return have;
  }
  if (!AtaPassThroughIdentify(fresh)) return have;
  memcpy(data, fresh, sizeof(fresh));
  return true;
}

const unsigned char* DeviceEntry::GetAtaIdentify(const UnixVolID& record) {
  MutexHold hold(cache_lock_);
  if (identify_) return identify_.get();
  unsigned char data[kAtaIdentifySize] = {};
  if (!ReadIdentify(record, data)) return nullptr;
  FixAtaString(data + 20, 20);
  FixAtaString(data + 46, 8);
  FixAtaString(data + 54, 40);
  data[93] = 0;
  identify_ = std::make_unique<unsigned char[]>(kAtaIdentifySize);
  memcpy(identify_.get(), data, kAtaIdentifySize);
  return identify_.get();
}

const unsigned char* DeviceEntry::GetInquiry(const UnixVolID& record) {
  MutexHold hold(cache_lock_);
  if (inquiry_) return inquiry_.get();
  auto buffer = std::make_unique<unsigned char[]>(kInquiryBufferSize);
  memset(buffer.get(), 0, kInquiryBufferSize);
  if (!ScsiInquiry(support_, record.device, buffer.get())) return nullptr;
  inquiry_ = std::move(buffer);
  return inquiry_.get();
}

DeviceEntryRef DeviceRegistry::GetDeviceEntry(const UnixVolID& record) {
  return GetDeviceEntry(record, (record.cdrom || record.floppy) ? O_NONBLOCK : -1);
}

DeviceEntryRef DeviceRegistry::GetDeviceEntry(const UnixVolID& record, int flags) {
  const uint32_t key = KernelDeviceKey(record.major, record.minor);
  MutexHold hold(mutex_);
  DeviceEntryRef& slot = entries_[key];
  if (!slot) slot = std::make_shared<DeviceEntry>(support_, record.device, flags);
  return slot;
}

DeviceEntryRef DeviceRegistry::Find(uint32_t major, uint32_t minor) {
  MutexHold hold(mutex_);
  auto it = entries_.find(KernelDeviceKey(major, minor));
  return it == entries_.end() ? nullptr : it->second;
}

bool DeviceRegistry::Erase(uint32_t major, uint32_t minor) {
  DeviceEntryRef gone;  // destroyed after the map's lock is let go
  MutexHold hold(mutex_);
  auto it = entries_.find(KernelDeviceKey(major, minor));
  if (it == entries_.end()) return false;
  gone = std::move(it->second);
  entries_.erase(it);
  return true;
}

void DeviceRegistry::DestroyAll() {
  std::map<uint32_t, DeviceEntryRef> gone;
  MutexHold hold(mutex_);
  gone.swap(entries_);
}

void FixAtaString(unsigned char* field, size_t length) {
  for (size_t i = 0; i + 1 < length; i += 2) std::swap(field[i], field[i + 1]);
  size_t in = 0;
  size_t out = 0;
  while (in < length && field[in] == ' ') ++in;
  for (; in < length && field[in] != 0; ++in) {
    if (field[in] == ' ') {
      const bool next_text = in + 1 < length && field[in + 1] != ' ' && field[in + 1] != 0;
      if (!next_text) continue;
    }
    field[out++] = field[in];
  }
  memset(field + out, 0, length - out);
}

unsigned IdeDriveIndex(uint32_t major, uint32_t minor) {
  unsigned offset = 0;
  switch (major) {
    case 22:
      offset = 2;
      break;
    case 33:
      offset = 4;
      break;
    case 34:
      offset = 6;
      break;
    case 56:
      offset = 8;
      break;
    case 57:
      offset = 10;
      break;
    case 88:
      offset = 12;
      break;
    case 89:
      offset = 14;
      break;
    case 90:
      offset = 16;
      break;
    case 91:
      offset = 18;
      break;
    default:
      break;
  }
  return minor / 64 + offset;
}

bool CompareDevicePath(const UnixVolID& a, const UnixVolID& b) {
  return strcmp(a.device.c_str(), b.device.c_str()) < 0;
}

}  // namespace LinuxEx
