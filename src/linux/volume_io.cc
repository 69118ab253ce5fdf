// OpInt, the direct and bounce transfers, the last-sector request, the
// partition-table re-read and the release of descriptors.
#include "linux/volume_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/event.h"
#include "linux/device_handle.h"
#include "linux/device_identification.h"
#include "linux/device_index.h"
#include "linux/disk_notifier.h"
#include "linux/disk_support.h"
#include "linux/raid_marking.h"

namespace LinuxEx {
namespace {

constexpr uint32_t kOpenRetryMs = 1000;
constexpr uint32_t kOpenLastRetryMs = 4000;
constexpr int kRereadAttempts = 3;
constexpr uint32_t kRereadPauseMs = 1000;
constexpr uint32_t kNotifyWaitMs = 10000;
constexpr uint32_t kNotifyPollMs = 100;

// The kernel's last-sector request.
struct blkdev_ioctl_param {
  // The kernel reads this structure through the pointer given to Ioctl, so the order and types of
  // the fields must stay. block counts backwards from the end of the device: 0 is the last sector,
  // 1 the one before it.
  unsigned int block;
  size_t content_length;
  char* block_contents;
};

// Moves `length` bytes, going on after short transfers; the bytes moved, or
// -1 when the first transfer failed. Stops at a transfer that moves nothing.
int64_t TransferAll(DeviceFile& file, bool write, unsigned char* buffer, uint64_t length,
                    uint64_t offset) {
  uint64_t moved = 0;
  while (moved < length) {
    const ssize_t n = write ? file.Write(buffer + moved, length - moved, offset + moved)
                            : file.Read(buffer + moved, length - moved, offset + moved);
    // An error after some progress is reported as a short count, so callers must compare the
    // result with the length and not only test for -1.
    if (n < 0) return moved == 0 ? -1 : static_cast<int64_t>(moved);
    if (n == 0) break;
    moved += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(moved);
}

struct RereadContext {
  uint32_t major;
  Event event{false, false};
};

void NotificationCallback(const hook_message* messages, void* context) {
  auto* reread = static_cast<RereadContext*>(context);
  // Only the major number is compared, so a change on another device with the same major also ends
  // the wait in Sync.
  if (messages[0].code == kHookVolumesChanged && messages[0].major == reread->major)
    reread->event.Set();
}

Common::Error IoError(const char* message, const char* function, int error_number) {
  Common::Error error(kVolumeIoFailed, message, OV_PLACE(function));
  if (error_number != 0) error.AddPosixError(error_number);
  return error;
}

}  // namespace

// Makes sure the device can be opened, then hands the request to the transfer routine chosen by
// record_.rw or to Sync. The opens here are only a test; each routine acquires the file again
// itself.
Common::Error VolumeIo::OpInt(int operation, uint64_t first_sector, void* buffer, uint64_t count) {
  if (record_.managed) {
    // The unlock is done once for a run of writes, and any other operation ends the run: write,
    // write, read, write unlocks twice.
    if (operation == OP_WRITE && !record_.write_unlocked) {
      unlock_full(support_, record_);
      record_.write_unlocked = true;
    } else if (operation != OP_WRITE) {
      record_.write_unlocked = false;
    }
  }
  const DeviceEntryRef entry = support_.Devices().GetDeviceEntry(record_);
  bool opened = entry->AcquireMain() != nullptr;
  // Up to three opens. Only a missing node (ENOENT) is worth a pause, 1000 ms and then 4000 ms;
  // after any other error the next attempt follows at once.
  if (!opened) {
    sync();
    if (errno == ENOENT) support_.Sleeper().Sleep(kOpenRetryMs);
    opened = entry->AcquireMain() != nullptr;
  }
  if (!opened) {
    if (errno == ENOENT) support_.Sleeper().Sleep(kOpenLastRetryMs);
    opened = entry->AcquireMain() != nullptr;
  }
  if (!opened)
    return Common::Error::WithParams(
        kVolumeOpenFailed, u"Failed to open a volume with the given major and minor numbers.",
        OV_PLACE("OpInt"),
        {Common::ErrorParam::Number("token1", record_.major),
         Common::ErrorParam::Number("token2", record_.minor)});
  // Happens once, before the first write: the call clears the flag that is tested here.
  if (operation == OP_WRITE && record_.bad_dmraid_meta) ClearBadRaidMetadata();
  switch (operation) {
    case OP_READ:
    case OP_WRITE:
      if (record_.rw == kRoutineBuffered) return BufferedRW(operation, first_sector, buffer, count);
      if (record_.rw == kRoutinePageAligned)
        return PageAlignedRW(operation, first_sector, buffer, count);
      return DirectRW(operation, first_sector, buffer, count);
    case OP_SYNC:
      return Sync();
    default:
      // Any other operation code merely reports that the device could be opened.
      return Common::Error();
  }
}

// True when exactly one sector is missing and it is the device's last. With 512-byte sectors,
// NodeSector(0) == 0 and size 1001, the last sector is 1000, so byte_offset must be 512000.
bool VolumeIo::IsLastSector(uint64_t byte_offset, uint64_t missing) const {
  const uint64_t size = record_.sectorSize;
  if (missing != size || byte_offset % size != 0) return false;
  const uint64_t last = NodeSector(0) + record_.size - 1;
  // With size 0 the subtraction above can wrap, so last is meaningless and the answer is false.
  return record_.size != 0 && byte_offset / size == last;
}

Common::Error VolumeIo::DirectRW(int operation, uint64_t first_sector, void* buffer,
                                 uint64_t count) {
  const uint64_t sector_size = record_.sectorSize;
  // The mask needs a sector size that is a power of two. With 512, an address ending in 0x210
  // leaves 0x10 and goes through the bounce buffer.
  if ((reinterpret_cast<uintptr_t>(buffer) & (sector_size - 1)) != 0)
    return AlignedRW(operation, first_sector, buffer, count);
  const uint64_t length = count * sector_size;
  const uint64_t offset = NodeSector(first_sector) * sector_size;
  auto* bytes = static_cast<unsigned char*>(buffer);
  int64_t moved = 0;
  int error_number = 0;
  {
    DeviceFileHolder file = support_.Devices().GetDeviceEntry(record_)->AcquireMain();
    if (file) {
      moved = TransferAll(file->File(), operation == OP_WRITE, bytes, length, offset);
      // Saved at once, because releasing the file and the last-sector request may change errno.
      error_number = errno;
    }
  }
  // Also covers a file that could not be acquired: moved is still 0, so the request fails unless
  // its single sector is the last one and the last-sector request succeeds.
  if (CompleteTransfer(operation, first_sector + count, bytes, length, offset, moved) != length)
    return IoError("Direct R/W operation has failed.", "DirectRW", error_number);
  return Common::Error();
}

Common::Error VolumeIo::AlignedRW(int operation, uint64_t first_sector, void* buffer,
                                  uint64_t count) {
  const uint64_t sector_size = record_.sectorSize;
  // Sectors per round: with a chunk of 128, a request for 300 sectors is moved as 128, 128 and 44.
  const uint64_t chunk = AlignedBuffer::Size() / sector_size;
  if (chunk == 0) return IoError("Common I/O error.", "AlignedRW", 0);
  // The entry (its buffer with it) stays alive while this transfer holds it,
  // whatever an enumeration does to the registry meanwhile.
  const DeviceEntryRef entry = support_.Devices().GetDeviceEntry(record_);
  unsigned char* bounce = entry->Buffer().Get();
  if (bounce == nullptr)
    return IoError("Failed to obtain an aligned buffer for R/W operations.", "AlignedRW", 0);
  DeviceFileHolder file = entry->AcquireMain();
  if (!file) return IoError("Aligned R/W operation has failed.", "AlignedRW", errno);
  // The buffer belongs to the device entry and is shared by its transfers, so the lock is held
  // until the last round is copied. PageAlignedRW also takes the file first and the buffer second;
  // keep that order in both.
  MutexHold buffer_hold(entry->Buffer().Lock());
  const bool write = operation == OP_WRITE;
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint64_t sector = first_sector;
  uint64_t remaining = count;
  while (remaining > 0) {
    const uint64_t n = std::min(chunk, remaining);
    const uint64_t length = n * sector_size;
    const uint64_t offset = NodeSector(sector) * sector_size;
    if (write) memcpy(bounce, bytes, length);
    const int64_t moved = TransferAll(file->File(), write, bounce, length, offset);
    const int error_number = errno;
    const uint64_t done =
        CompleteTransfer(operation, sector + remaining, bounce, length, offset, moved);
    // A short read still gives the caller the bytes that arrived, although the request then fails.
    // The all-ones value means failure and must not be used as a length.
    if (!write && done != ~uint64_t{0}) memcpy(bytes, bounce, std::min(done, length));
    if (done != length)
      return IoError("Aligned R/W operation has failed.", "AlignedRW", error_number);
    sector += n;
    bytes += length;
    remaining -= n;
  }
  return Common::Error();
}

// Tries the direct route first and repeats the whole request page by page when that fails.
// Repeating a partly done write is harmless, as the same data goes to the same sectors.
Common::Error VolumeIo::BufferedRW(int operation, uint64_t first_sector, void* buffer,
                                   uint64_t count) {
  if (!DirectRW(operation, first_sector, buffer, count)) return Common::Error();
  Common::Error error = PageAlignedRW(operation, first_sector, buffer, count);
  // From now on OpInt goes straight to PageAlignedRW. The switch is made only after a success, so
  // a device that fails both ways gets both tried again next time.
  if (!error) record_.rw = kRoutinePageAligned;
  return error;
}

Common::Error VolumeIo::PageAlignedRW(int operation, uint64_t first_sector, void* buffer,
                                      uint64_t count) {
  const uint64_t sector_size = record_.sectorSize;
  // 4096-byte pages and 512-byte sectors give 8. Sector 5 with count 20 then splits into a head of
  // 3 (5 to 7), two whole pages (8 to 23) and a tail of 1 (24).
  const uint64_t per_page = static_cast<uint64_t>(PageSize()) / sector_size;
  const DeviceEntryRef entry = support_.Devices().GetDeviceEntry(record_);
  unsigned char* page = entry->Buffer().Get();
  if (page == nullptr || per_page == 0)
    return IoError("Failed to obtain an aligned buffer for R/W operations.", "PageAlignedRW", 0);
  DeviceFileHolder file = entry->AcquireMain();
  if (!file) return IoError("R/W operation on MD device has failed.", "PageAlignedRW", errno);
  MutexHold buffer_hold(entry->Buffer().Lock());
  const bool write = operation == OP_WRITE;
  auto* bytes = static_cast<unsigned char*>(buffer);
  uint64_t sector = first_sector;
  uint64_t remaining = count;
  // The head up to the first page boundary, then whole pages, then the tail.
  if (sector % per_page != 0 && remaining > 0) {
    // The minimum matters for a request that ends inside its first page: sector 2 with count 3 is
    // all head, and nothing is left for the steps below.
    const uint64_t head = std::min(remaining, per_page - sector % per_page);
    Common::Error error =
        PageAlignedRWCarefully(file->File(), page, operation, sector, bytes, head);
    if (error) return error;
    bytes += head * sector_size;
    sector += head;
    remaining -= head;
  }
  while (remaining >= per_page) {
    // Whole pages only, at most 64 at a time, so the shared buffer must hold at least 64 pages.
    const uint64_t n = std::min(64 * per_page, remaining - remaining % per_page);
    const uint64_t length = n * sector_size;
    if (write) memcpy(page, bytes, length);
    const int64_t moved = TransferAll(file->File(), write, page, length, sector * sector_size);
    if (moved < 0 || static_cast<uint64_t>(moved) != length)
      return IoError("R/W operation on MD device has failed.", "PageAlignedRW", errno);
    if (!write) memcpy(bytes, page, length);
    bytes += length;
    sector += n;
    remaining -= n;
  }
  if (remaining > 0)
    return PageAlignedRWCarefully(file->File(), page, operation, sector, bytes, remaining);
  return Common::Error();
}

// Moves sectors that all lie in one page; PageAlignedRW cuts its head and tail accordingly. The
// caller holds the buffer lock, which keeps page from being reused between the read and the
// write-back.
Common::Error VolumeIo::PageAlignedRWCarefully(DeviceFile& file, unsigned char* page, int operation,
                                               uint64_t sector, unsigned char* buffer,
                                               uint64_t count) {
  const uint64_t sector_size = record_.sectorSize;
  const uint64_t per_page = static_cast<uint64_t>(PageSize()) / sector_size;
  const uint64_t length = count * sector_size;
  const bool write = operation == OP_WRITE;
  // With size 1003 and 8 sectors per page, the last page starts at sector 1000 and has only 3
  // sectors, so requests for sectors 1000 to 1002 come here. A size of 0 means the end is unknown
  // and skips the test.
  if (record_.size != 0 && sector / per_page == (record_.size - 1) / per_page &&
      record_.size % per_page != 0) {
    // The device ends inside this page: only the kernel's last-sector
    // request reaches these sectors.
    const uint64_t back = record_.size - 1 - sector;
    if (back > UINT32_MAX ||
        LastSectorRW(operation, buffer, static_cast<uint32_t>(back), length) != length)
      return IoError("R/W operation on MD device has failed.", "PageAlignedRWCarefully", errno);
    return Common::Error();
  }
  const uint64_t page_bytes = static_cast<uint64_t>(PageSize());
  const uint64_t page_offset = (sector - sector % per_page) * sector_size;
  // Sector 13 lies in the page at byte 4096, 5 sectors or 2560 bytes into it.
  const uint64_t inside = (sector % per_page) * sector_size;
  // A write reads the page first too, so that the neighbouring sectors are written back unchanged.
  // A short read must fail here, or old buffer contents would reach the disk.
  if (TransferAll(file, false, page, page_bytes, page_offset) != static_cast<int64_t>(page_bytes))
    return IoError("R/W operation on MD device has failed.", "PageAlignedRWCarefully", errno);
  if (write) {
    memcpy(page + inside, buffer, length);
    if (TransferAll(file, true, page, page_bytes, page_offset) != static_cast<int64_t>(page_bytes))
      return IoError("R/W operation on MD device has failed.", "PageAlignedRWCarefully", errno);
  } else {
    memcpy(buffer, page + inside, length);
  }
  return Common::Error();
}

// Turns the result of TransferAll into the bytes done, fetching or storing a missing last sector
// by the kernel's special request. All ones means failure and never equals a caller's length.
uint64_t VolumeIo::CompleteTransfer(int operation, uint64_t end_sector, unsigned char* bytes,
                                    uint64_t length, uint64_t offset, int64_t moved) {
  if (moved < 0) {
    // A failed transfer of a request that ends one sector past the device
    // moved nothing; any other failure fails the request.
    if (end_sector - 1 != record_.size + record_.start) return ~uint64_t{0};
    moved = 0;
  }
  uint64_t done = static_cast<uint64_t>(moved);
  // A request of 4096 bytes that stopped at 3584 lacks one 512-byte sector; if that is the
  // device's last, it is moved separately. When this fails it adds 0, and the caller sees a short
  // count.
  if (done < length && IsLastSector(offset + done, length - done))
    done += LastSectorRW(operation, bytes + done, 0, 0);
  return done;
}

// A length of 0 stands for one sector. The result is all or nothing: the full length, or 0 when
// the file cannot be acquired or the request fails.
uint64_t VolumeIo::LastSectorRW(int operation, void* buffer, uint32_t block, uint64_t length) {
  if (length == 0) length = record_.sectorSize;
  DeviceFileHolder file = support_.Devices().GetDeviceEntry(record_)->AcquireMain();
  if (!file) return 0;
  blkdev_ioctl_param request{block, length, static_cast<char*>(buffer)};
  const unsigned long code = operation == OP_WRITE ? kBlkSetLastSect : kBlkGetLastSect;
  return (*file)->Ioctl(code, &request) == 0 ? length : 0;
}

// Has the partition table read again while the notifier is suspended, then resumes it and waits
// for word that the volumes changed. The callback is registered before the suspension, so a
// message sent at any point after that is noticed.
Common::Error VolumeIo::Sync() {
  RereadContext context{record_.major};
  DiskNotifier* notifier = support_.Notifier();
  if (notifier != nullptr) {
    notifier->RegisterBlkHookCallback(&NotificationCallback, &context);
    hook_message suspend;
    suspend.code = kHookSuspend;
    notifier->TranslateMessage(suspend);
  }
  bool reread = false;
  for (int attempt = 0; attempt < kRereadAttempts && !reread; ++attempt) {
    reread = RereadPartitions();
    if (!reread) support_.Sleeper().Sleep(kRereadPauseMs);
  }
  // This pause follows a success as well; when all three attempts fail, the pauses add up to 4000
  // ms.
  support_.Sleeper().Sleep(kRereadPauseMs);
  if (notifier != nullptr) {
    hook_message resume;
    resume.code = kHookResume;
    notifier->TranslateMessage(resume);
    // The wait goes through the sleeper in short steps, so that a test sees
    // it without waiting and the shipped program stops as soon as it is told.
    for (uint32_t waited = 0; waited < kNotifyWaitMs && !context.event.Wait(0);
         waited += kNotifyPollMs)
      support_.Sleeper().Sleep(kNotifyPollMs);
    // context lives on this stack frame, so the callback must be removed before the function
    // returns.
    notifier->UnregisterBlkHookCallback(&NotificationCallback);
  }
  if (!reread)
    return Common::Error(kRereadFailed,
                         "Failed to reread the partition table. The changes will take effect "
                         "only after the machine restart.",
                         OV_PLACE("OpInt"));
  return Common::Error();
}

bool VolumeIo::RereadPartitions() {
  UnixVolID test = record_;
  if (support_.IsDMRaidVolume(record_)) {
    uint32_t disk_index = 0;
    // For a partition of a dmraid set, test becomes the disk it lies on, so that the question
    // below is asked about the whole set.
    if (DiskIndexbyPart(support_, record_, disk_index)) support_.GetEntry(disk_index, 1, test);
  }
  if (support_.IsDMRaidSet(test)) {
    const std::string kpartx = support_.FindTool("kpartx", true);
    // A device name starting with "-" would be taken by kpartx as an option.
    if (kpartx.empty() || record_.device.empty() || record_.device[0] == '-') return false;
    // The old mappings are deleted before the new ones are added, so that partitions no longer in
    // the table do not linger. If the deletion fails, nothing is added and Sync tries again.
    if (support_.RunToolArgs(kpartx, {"-d", record_.device}) != 0) return false;
    return support_.RunToolArgs(kpartx, {"-a", record_.device}) == 0;
  }
  DeviceFileHolder file = support_.Devices().GetDeviceEntry(record_)->AcquireMain();
  return file && (*file)->Ioctl(kBlkRrPart) == 0;
}

// Closes the files of this device and, for a plain disk, those of its partitions too. A partition
// whose entry can no longer be found is skipped.
void VolumeIo::ReleaseResources() {
  support_.Devices().GetDeviceEntry(record_)->CloseFiles();
  if (!record_.IsPlainDisk()) return;
  std::vector<uint32_t> parts;
  PartIndexesbyDisk(support_, record_, parts);
  for (uint32_t index : parts) {
    UnixVolID volume;
    if (support_.GetEntry(index, 0, volume)) support_.Devices().GetDeviceEntry(volume)->CloseFiles();
  }
}

void VolumeIo::ClearBadRaidMetadata() {
  support_.EraseBadDMRaidMetainfo(record_);
  {
    MutexHold hold(support_.DiskSupportMutex());
    // The flag exists in the shared disk map and in this object's own record. Both are cleared, or
    // a later write that starts from either one would erase the metadata again. The map is changed
    // under the disk support's mutex, which is taken only after the erase.
    for (auto& [index, disk] : support_.GetDisksMap())
      if (disk.major == record_.major && disk.minor == record_.minor) disk.bad_dmraid_meta = 0;
  }
  record_.bad_dmraid_meta = 0;
}

}  // namespace LinuxEx
