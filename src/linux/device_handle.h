// The per-device state of the disk support: one descriptor per device node
// (opened on demand with direct I/O, retried while udev makes the node), the
// holder through which every transfer and request reaches it, the 64-page
// aligned buffer that unaligned transfers bounce through, the cached ATA
// IDENTIFY and SCSI INQUIRY answers, and the registry keyed by the kernel's
// 32-bit device encoding. Records with the same major and minor share one
// entry.
//
// Entries are shared: every user (a transfer, an identification, a lock
// holder) keeps the entry it fetched alive, so an enumeration on another
// thread may erase it from the registry at any time; the entry, its
// descriptors and its buffer go when the last user lets go, and the next
// lookup makes a fresh one. The registry's own mutex is held only while the
// map is searched or changed, never during I/O, so transfers of different
// devices run in parallel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "linux/disk_record.h"

namespace LinuxEx {

class DiskSupport;

// One descriptor on one device node.
class DeviceFile {
 public:
  DeviceFile(DiskSupport& support, std::string path, int flags);
  ~DeviceFile();
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // True when the descriptor is open (opened now when it was not).
  bool EnsureOpen();
  // The descriptor to write on (the same number, reopened read-write).
  int ReopenRW();
  bool Close();
  ssize_t Read(void* buffer, size_t count, uint64_t offset);
  ssize_t Write(const void* buffer, size_t count, uint64_t offset);
  // The request through the SCSI guard and the disk support's ioctl.
  int Ioctl(unsigned long request, void* argument = nullptr);

  const std::string& Path() const { return path_; }
  // The raw number this file's node is bound to (old kernels), or -1.
  int RawBinding() const { return raw_; }
  int Descriptor() const { return fd_.load(); }
  int Flags() const { return flags_; }
  Mutex& Lock() { return lock_; }

 private:
  // The probing first open: O_DIRECT on current kernels, five tries 200 ms
  // apart while the node is missing, and a first page that must read whole,
  // or up to the device's end when the device is shorter than a page (the
  // 1 KiB container of an MBR extended partition).
  void OpenFirst();
  // Keeps `fd` when its first page reads as the probe asks; otherwise closes
  // it and refuses the device from then on.
  void Probe(int fd);
  // True when the kernel gives the device opened as `fd` `bytes` bytes.
  bool EndsAt(int fd, uint64_t bytes) const;
  int OpenPath(int flags) const;

  DiskSupport& support_;
  std::string path_;
  int flags_;
  Mutex lock_;
  // Read without the lock by the quick checks; written under it.
  std::atomic<int> fd_{-1};
  int raw_ = -1;
  bool opened_once_ = false;
  // The probe is still to read the first page of a descriptor (no open has
  // given one yet).
  bool probe_pending_ = false;
  // The probe refused the device: no later open tries it again, so no
  // transfer reaches a device the probe found unusable. `refusal_errno_` is
  // what such an open reports.
  bool refused_ = false;
  int refusal_errno_ = 0;
};

// A device file held locked for the holder's life; null when the device
// could not be opened.
// `owner` (the entry holding the file) is kept alive while the holder lives.
class DeviceFileLock {
 public:
  static std::unique_ptr<DeviceFileLock> Acquire(DeviceFile& file,
                                                 std::shared_ptr<const void> owner = nullptr);
  ~DeviceFileLock() { file_.Lock().Unlock(); }
  DeviceFileLock(const DeviceFileLock&) = delete;
  DeviceFileLock& operator=(const DeviceFileLock&) = delete;
  DeviceFile* operator->() { return &file_; }
  DeviceFile& File() { return file_; }

 private:
  DeviceFileLock(DeviceFile& file, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), file_(file) {}
  std::shared_ptr<const void> owner_;
  DeviceFile& file_;
};
using DeviceFileHolder = std::unique_ptr<DeviceFileLock>;

// 64 pages, page-aligned, allocated on first use.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer();
  // The buffer, or null when it cannot be allocated. Callers hold Lock()
  // while they use it.
  unsigned char* Get();
  static size_t Size();
  Mutex& Lock() { return lock_; }

 private:
  Mutex lock_;
  void* memory_ = nullptr;
};

// Block-device requests of the disk support.
constexpr unsigned long kBlkSszGet = 0x1268;         // logical sector size (int)
constexpr unsigned long kBlkGetSize64 = 0x80081272;  // size in bytes (u64)
constexpr unsigned long kBlkGetSize = 0x1260;        // size in 512-byte units (unsigned long)
constexpr unsigned long kBlkRrPart = 0x125F;         // re-read the partition table
constexpr unsigned long kBlkGetLastSect = 0x126C;    // read the last sector
constexpr unsigned long kBlkSetLastSect = 0x126D;    // write the last sector

constexpr size_t kAtaIdentifySize = 512;
constexpr size_t kInquiryBufferSize = 104;  // lengths, then 96 bytes of command/data
constexpr size_t kInquiryDataOffset = 8;    // the standard data inside the buffer

class DeviceEntry : public std::enable_shared_from_this<DeviceEntry> {
 public:
  DeviceEntry(DiskSupport& support, const std::string& path, int flags);
  DeviceEntry(const DeviceEntry&) = delete;
  DeviceEntry& operator=(const DeviceEntry&) = delete;

  // Holders keep the entry alive while they live.
  DeviceFileHolder AcquireMain() { return DeviceFileLock::Acquire(main_, weak_from_this().lock()); }
  // The synchronous file of old kernels' raw bindings when there is one.
  DeviceFileHolder AcquirePreferSync() {
    return sync_ ? DeviceFileLock::Acquire(*sync_, weak_from_this().lock()) : AcquireMain();
  }
  void CloseFiles();
  AlignedBuffer& Buffer() { return buffer_; }
  // The 512 identify bytes (text fields normalised), null when none. Made
  // once under the entry's cache lock and never replaced, so the pointer
  // stays good while the caller keeps the entry.
  const unsigned char* GetAtaIdentify(const UnixVolID& record);
  // The 104-byte INQUIRY buffer, null when the device gave none (likewise).
  const unsigned char* GetInquiry(const UnixVolID& record);

 private:
  bool ReadIdentify(const UnixVolID& record, unsigned char (&data)[kAtaIdentifySize]);
  bool AtaPassThroughIdentify(unsigned char (&data)[kAtaIdentifySize]);

  DiskSupport& support_;
  DeviceFile main_;
  std::unique_ptr<DeviceFile> sync_;  // only when the main file got a raw binding
  AlignedBuffer buffer_;
  Mutex cache_lock_;  // the identify and INQUIRY data
  std::unique_ptr<unsigned char[]> identify_;
  std::unique_ptr<unsigned char[]> inquiry_;
};

// The kernel's 32-bit encoding of a device number, the registry's key.
constexpr uint32_t KernelDeviceKey(uint32_t major, uint32_t minor) {
  return (minor & 0xff) | ((major << 8) & 0xfffff) | ((minor >> 8) << 20);
}

// A user's share of an entry; never null when returned by GetDeviceEntry.
using DeviceEntryRef = std::shared_ptr<DeviceEntry>;

class DeviceRegistry {
 public:
  explicit DeviceRegistry(DiskSupport& support) : support_(support) {}
  // The record's entry, made on first use.
  DeviceEntryRef GetDeviceEntry(const UnixVolID& record);
  // The same, made with these open flags when it is new (-1: the probing
  // open of a disk).
  DeviceEntryRef GetDeviceEntry(const UnixVolID& record, int flags);
  DeviceEntryRef Find(uint32_t major, uint32_t minor);
  // Removes the entry; it is destroyed (its files closed) once no user
  // holds it any more.
  bool Erase(uint32_t major, uint32_t minor);
  void DestroyAll();

 private:
  DiskSupport& support_;
  Mutex mutex_;  // the map only
  std::map<uint32_t, DeviceEntryRef> entries_;
};

// Byte-swaps each 16-bit word of an ATA text field, then drops leading
// blanks, folds runs of blanks into one, drops trailing blanks and fills the
// rest with NUL bytes. `length` is even.
void FixAtaString(unsigned char* field, size_t length);
// The drive index of an IDE device (0 = hda).
unsigned IdeDriveIndex(uint32_t major, uint32_t minor);
// Device paths in byte order.
bool CompareDevicePath(const UnixVolID& a, const UnixVolID& b);

}  // namespace LinuxEx
