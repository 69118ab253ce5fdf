// The disk support of the Linux platform: its records of disks and volumes in
// two maps with stable indexes, the recursive mutex that guards them with the
// volume-manager caches and the state, and the refresh of those caches from
// the kernel's lists and the volume tools.
//
// Everything the object takes from the machine comes through its setup: the
// root under which the fixed paths /proc, /sys, /dev and /etc are read (empty
// on the real system), the table of tool paths used before the program
// lookup, the kernel release, a sleeper and a monotonic clock. Tests make an
// object of their own per case, so nothing leaks from one to the next.
//
// Tools are run by argument vector with an absolute path: outside names (a
// mapped device's, a set's) reach the tool as one argument each, and one
// beginning with "-" is refused, since the tool would read it as an option.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/sleeper.h"
#include "linux/address_numbers.h"
#include "linux/disk_record.h"
#include "linux/tool_table.h"
#include "linux/volume_caches.h"

namespace LinuxEx {

class DeviceRegistry;
class DiskNotifier;
class DskSuppStopper;

// ioctl as the disk support issues it on device descriptors.
using IoctlFunction = std::function<int(int fd, unsigned long request, void* argument)>;
int SystemIoctl(int fd, unsigned long request, void* argument);

// The sectors of an open device as the file-system detection reads them.
struct DeviceSectors {
  int fd = -1;
  uint64_t size = 0;  // in sectors
  int32_t sectorSize = 512;
  // Reads `count` whole sectors from `first`; false on a short read.
  bool Read(uint64_t first, void* buffer, uint64_t count) const;
};
// The file-system detection, bound above the disk support: the detected
// type code (0 none) of the device, or false when detection failed.
using FileSystemDetector = std::function<bool(const DeviceSectors& device, uint32_t& type)>;

// The firmware's view of one BIOS drive; all ones where not read.
struct EddDisk {
  uint64_t mbr_signature = ~uint64_t{0};
  uint64_t default_cylinders = ~uint64_t{0};
  uint64_t default_heads = ~uint64_t{0};
  uint64_t default_sectors_per_track = ~uint64_t{0};
};
struct EddState {
  bool first_call_done = false;
  bool load_failed = false;
  bool map_read = false;
  bool loaded_here = false;
  std::string directory;  // "/sys/firmware/edd/" (under the root)
  std::string modprobe;
  std::map<uint32_t, EddDisk> map;
};

// The raw device bindings of old kernels.
struct RawBindingState {
  Mutex mutex;
  int control = -2;  // -2 not opened yet, -1 opening failed
  int next = 1;      // the next raw number to try; -1 exhausted
};

// Why the snapshot module's control node is not open after a start-up: the
// step that failed ("examine", "make" or "open"), the node's path and the
// system's error number; an empty step when nothing failed.
struct ControlNodeFailure {
  std::string step;
  std::string path;
  int error_number = 0;
  // "cannot open /dev/hookctl: Permission denied"; empty when nothing failed.
  std::string Describe() const;
};

struct DiskSupportSetup {
  std::string root;            // prefix of /proc, /sys, /dev and /etc
  ToolTable tools;             // tool paths before FindProgram
  std::string kernel_release;  // empty: the running kernel's
  Common::Sleeper* sleeper = &Common::SystemSleeper();
  int64_t (*clock)() = &Common::MonotonicMs;
  // Every ioctl on a device descriptor; tests answer from canned bytes.
  IoctlFunction ioctl = &SystemIoctl;
  // Where the partition-table re-read registers for the change message and
  // the start-up registers the change handler; it outlives the support.
  DiskNotifier* notifier = nullptr;
  // The file-system detection; unset: no file system is ever found.
  FileSystemDetector detector;
};

using DisksMap = std::map<uint32_t, UnixVolID>;
using VolsMap = std::map<uint32_t, UnixVolID>;

// Error codes of the device-mapper queries.
constexpr Common::ErrorCode kDmsetupNotStarted = 0x59000A;
constexpr Common::ErrorCode kMappedDeviceNotFound = 0x590005;
constexpr Common::ErrorCode kNotVirtualDisk = 0x5900C8;

// Majors named in /proc/devices that the device naming needs.
struct ProcDeviceMajors {
  uint32_t mdp = 0;            // 60 after a read that names none
  uint32_t device_mapper = 0;  // all ones after a read that names none
  uint32_t power = 0;
  uint32_t virtblk = 0;
  bool virtblk_present = false;
};

class DiskSupport {
 public:
  explicit DiskSupport(DiskSupportSetup setup = DiskSupportSetup());
  ~DiskSupport();
  DiskSupport(const DiskSupport&) = delete;
  DiskSupport& operator=(const DiskSupport&) = delete;

  // --- Records, maps and state -------------------------------------------
  // A record in the reset state (with the device numbers when given).
  UnixVolID NewRecord(uint32_t major = 0, uint32_t minor = 0) const;
  // The record at `index` of the disks map (`disks` = 1) or the volumes map
  // into `out`; false with `out` untouched when there is none.
  bool GetEntry(uint32_t index, int disks, UnixVolID& out);
  // The disks map itself; the caller holds DiskSupportMutex while walking it.
  DisksMap& GetDisksMap();
  VolsMap& GetVolsMap() { return vols_; }
  Mutex& DiskSupportMutex() { return mutex_; }
  int DiskSupportState() const { return state_; }
  void SetDiskSupportState(int state) { state_ = state; }
  int ControlFd() const { return control_fd_; }
  void SetControlFd(int fd) { control_fd_ = fd; }
  // Why the last start-up left the control node closed.
  ControlNodeFailure& ControlFailure() { return control_failure_; }
  // True when the start-up went on without the control node because the
  // snapshot module is not loaded: the node would then be a FIFO that
  // answers none of the module's requests, so the enumeration runs in full
  // without it. (With the module loaded and its node closed, only drives are
  // listed.)
  bool RunsWithoutControlDevice() const { return without_control_; }
  void SetRunsWithoutControlDevice(bool without) { without_control_ = without; }
  bool DevfsInUse() const { return devfs_in_use_; }
  // The device directory with its trailing slash (under the root).
  const std::string& DevDir() const { return dev_dir_; }
  bool IsKernel26OrLater() const { return kernel26_; }
  // The major of partitionable MD arrays, /proc/devices read again.
  uint32_t GetMdpMajor();
  ProcDeviceMajors ReadProcDevices();
  // The majors of /proc/devices, read on first use.
  const ProcDeviceMajors& Majors();
  // Reads /proc/devices again while it has named no PowerPath major (the
  // first use reads it in any case), so a driver loaded later is seen.
  void LookForPowerPathMajor();

  // --- Kernel lists --------------------------------------------------------
  void CacheBlockDeviceMajors();
  void CachePartitionList();
  void CacheMountTable();
  // The partition list (QUANDOR_PROC_PARTITIONS_LOCATION's file when set),
  // for the caller to close; null when it cannot be opened.
  FILE* OpenPartitionList() const;
  static bool IsPartitionListOverridden();
  std::string GetPartitionNameByDevice(uint32_t major, uint32_t minor) const;

  // --- Volume-manager caches ------------------------------------------------
  // Rebuilds every cache in its order (kernel lists, device-mapper, EVMS,
  // DRBD, LVM, MD, dmraid, multipath volumes, PowerPath).
  void CacheMPathStructure();
  void CacheDeviceMapper();
  void CacheEVMSStructure();
  void CacheEVMSDirectory(const std::string& directory);
  void CacheDRBDStructure();
  void CacheLVMStructure();
  void CacheMDStructure();
  void CacheDMStructure();
  void CachePowerPathStructure();
  const VolumeCaches& Caches() const { return caches_; }

  bool EnumVolumesOfDevMapperDisk(DeviceNumber disk, std::vector<MappedVolumeExtent>& list);
  bool EnumVolumesOfDevMapperPath(const std::string& path, std::vector<MappedVolumeExtent>& list);

  bool IsDevMapperMultipathDevice(const UnixVolID& record) const;
  bool IsDevMapperCryptDevice(const UnixVolID& record) const;
  bool IsSnapshotComponent(const UnixVolID& record) const;
  bool IsMappedSegmentBackingDevice(DeviceNumber device) const;
  bool IsMountedMappedVolume(const UnixVolID& record) const;
  bool IsLVMLogicalVolume(const UnixVolID& record) const;
  void FillLVMVolumeInfo(UnixVolID& record) const;
  void DetectMDRaidParams(UnixVolID& record) const;
  bool IsMDRaidArray(const UnixVolID& record) const;
  bool IsPartitionableMDRaidArray(const UnixVolID& record) const;
  bool IsPartitionOfPartitionableMDRaid(const UnixVolID& record);
  bool IsDMRaidSet(const UnixVolID& record) const;
  void FillDMRaidSetInfo(UnixVolID& record) const;
  bool IsDMRaidVolume(const UnixVolID& record) const;
  bool DetectDMRaidVolumeParams(UnixVolID& record) const;
  bool IsDMRaidInternalDevice(const UnixVolID& record) const;
  bool HasBadDMRaidMetainfo(const UnixVolID& record) const;
  bool DoEraseBadDMRaidMetainfo(const UnixVolID& record);
  bool EraseBadDMRaidMetainfo(const UnixVolID& record);
  bool IsMultipathVolume(const UnixVolID& record) const;
  bool DetectMPathVolumeParams(UnixVolID& record) const;
  bool IsMultipathOrDMRaidVolume(const UnixVolID& record) const;
  bool DetectVolumeParams(UnixVolID& record) const;
  bool IsDRBDDevice(const UnixVolID& record) const;
  bool IsDRBDBackingDisk(const UnixVolID& record) const;
  bool IsPowerPathNativeDevice(const UnixVolID& record) const;
  bool IsEVMSVolume(const UnixVolID& record) const;
  void FillEVMSVolumeNames(UnixVolID& record) const;
  bool IsDMInternalDevice(const UnixVolID& record) const;
  bool IsUsedByVolumeManager(const UnixVolID& record) const;

  // --- Device-mapper queries -------------------------------------------------
  // The device number of a mapped device by name or path ("dmsetup info").
  Common::Error GetMappedDeviceId(const std::string& name, DeviceNumber& out);
  // Linear mapped devices by the device they map onto, built anew per call.
  std::map<DeviceNumber, std::vector<MappedDevice>> GetLinearMappings();
  // Empty when the device is one of the system's virtual disks; `first`
  // tells whether it is number 1 (false on every failure).
  Common::Error IsMappedDeviceQvdPrivate(DeviceNumber device, bool& first);
  Common::Error IsMappedDeviceQvd(DeviceNumber device);
  Common::Error IsMappedDeviceQvd(const std::string& path);

  // The path of a fixed file (such as "/proc/mdstat") under the root.
  std::string RootPath(const char* fixed) const { return root_ + fixed; }
  Common::Sleeper& Sleeper() const { return *sleeper_; }
  int64_t Now() const { return clock_(); }

  // --- Devices -----------------------------------------------------------
  DeviceRegistry& Devices() { return *devices_; }
  int DeviceIoctl(int fd, unsigned long request, void* argument) const {
    return ioctl_(fd, request, argument);
  }
  DiskNotifier* Notifier() const { return notifier_; }
  const FileSystemDetector& Detector() const { return detector_; }
  EddState& Edd() { return edd_; }
  Mutex& UnlockMutex() { return unlock_mutex_; }
  RawBindingState& RawBindings() { return raw_; }
  // The generic node of each optical drive to its block node.
  Mutex& GenericMapMutex() { return generic_mutex_; }
  std::map<std::string, std::string>& GenericToBlock() { return generic_to_block_; }
  void SetDevfs(bool in_use, const std::string& dev_dir) {
    devfs_in_use_ = in_use;
    dev_dir_ = dev_dir;
  }
  const std::string& Root() const { return root_; }
  // The absolute path of a tool, or empty; with `once` the first answer is
  // kept for the object's life.
  std::string FindTool(const char* name, bool once) { return ToolPath(name, once); }
  // Runs a tool by argument vector; its exit code, -1 when it did not run.
  int RunToolArgs(const std::string& path, std::vector<std::string> args) const {
    return RunTool(path, std::move(args));
  }
  // Starts a tool by argument vector with its output to read; null when
  // `path` is empty or it does not start. Closed with CloseCommandPipe.
  FILE* OpenToolArgs(const std::string& path, std::vector<std::string> args) const {
    return OpenTool(path, std::move(args));
  }
  // The numbering of human names by SCSI address under devfs.
  AddressNumbers& Numbering() { return numbering_; }
  // How many slow-enumeration warnings were given (at most one).
  int& SlowEnumerationWarnings() { return slow_warnings_; }
  // The scsi_id syntax that answered: 0 the old ("-gus" with a sysfs block
  // path), 1 the new ("-gu" with the node), 2 none yet.
  int& ScsiIdMode() { return scsi_id_mode_; }

  // --- Enumeration and start-up ---------------------------------------------
  // Node paths the ESX disk query reported (a device under one is never
  // offered); filled on demand, kept once it has entries.
  std::vector<std::string>& EsxSkipList() { return esx_skip_list_; }
  // Kernel names of the native paths behind the PowerPath devices, as the
  // last disks enumeration found them.
  std::vector<std::string>& PowerPathNativeNames() { return powerpath_native_names_; }
  // True once a start-up has succeeded (read and written under the mutex).
  bool Initialised() const { return initialised_; }
  void SetInitialised() { initialised_ = true; }
  // Whether the change handler is registered with the notifier.
  bool& HandlerRegistered() { return handler_registered_; }
  // From the first "changed" message on, the disk of an added or removed
  // volume is no longer announced on its own.
  bool& ChangeMessageSeen() { return change_message_seen_; }
  // Devices that an enumeration for one change message found gone before
  // their own message was handled (several removed together), true for a
  // volume; their own removal is then announced without a new enumeration.
  // Guarded by the mutex.
  std::map<DeviceNumber, bool>& DepartedDevices() { return departed_; }
  // The reverse: devices that an enumeration for one change message found
  // new before their own message was handled, true for a volume. The maps
  // list them, but the clients have not been told of them yet: their own
  // message announces their arrival, or nothing when they went again
  // before it. Guarded by the mutex.
  std::map<DeviceNumber, bool>& ArrivedDevices() { return arrived_; }
  // Made at the first successful start-up: stops the disk support for good
  // when the object goes (at process exit for the process's one object).
  void KeepStopper(std::unique_ptr<DskSuppStopper> stopper);
  bool HasStopper() const { return stopper_ != nullptr; }

 private:
  // The absolute path of a tool, or empty. With `once` the first answer is
  // kept for the object's life (missing tools stay missing).
  std::string ToolPath(const char* name, bool once);
  // Runs `path` with `args`; null when `path` is empty or it does not start.
  FILE* OpenTool(const std::string& path, std::vector<std::string> args) const;
  int RunTool(const std::string& path, std::vector<std::string> args) const;
  bool ReadDeviceNumberOfName(const std::string& dmsetup, const std::string& name,
                              DeviceNumber& out);
  void ReadTargetArguments(FILE* table, const std::string& type, DeviceNumber device);
  void ReadDmraidSets(const std::string& dmraid, FILE* output);
  void ReadDmraidMembers(const std::string& dmraid, FILE* output);
  std::string MdArrayGuidText(const std::string& device_path);
  bool IsMdPartitionable(const std::string& name);
  void CacheMultipathVolumes();

  std::string root_;
  ToolTable tools_;
  bool kernel26_;
  Common::Sleeper* sleeper_;
  int64_t (*clock_)();

  Mutex mutex_;  // DiskSupportMutex
  DisksMap disks_;
  VolsMap vols_;
  // 0 running, 1 stopped for now, 2 stopped for good; written under the
  // mutex, read without it by the change handler's first check.
  std::atomic<int> state_{0};
  std::atomic<int> control_fd_{-1};  // read by the notifier's reader thread
  ControlNodeFailure control_failure_;
  bool without_control_ = false;
  bool devfs_in_use_ = true;
  std::string dev_dir_;
  uint32_t mdp_major_ = 0;
  ProcDeviceMajors majors_;
  bool majors_read_ = false;
  VolumeCaches caches_;
  std::map<std::string, std::string> fixed_tools_;  // tools looked up once
  IoctlFunction ioctl_;
  DiskNotifier* notifier_;
  FileSystemDetector detector_;
  std::unique_ptr<DeviceRegistry> devices_;
  EddState edd_;
  Mutex unlock_mutex_;
  RawBindingState raw_;
  Mutex generic_mutex_;
  std::map<std::string, std::string> generic_to_block_;
  AddressNumbers numbering_;
  int slow_warnings_ = 0;
  int scsi_id_mode_ = 2;
  std::vector<std::string> esx_skip_list_;
  std::vector<std::string> powerpath_native_names_;
  bool initialised_ = false;
  bool handler_registered_ = false;
  bool change_message_seen_ = false;
  std::map<DeviceNumber, bool> departed_;
  std::map<DeviceNumber, bool> arrived_;
  std::unique_ptr<DskSuppStopper> stopper_;
};

// The system page size, asked once.
int PageSize();
// `length` bytes of `text` widened one by one, with a terminating 0; freed
// with delete[].
char16_t* WidenAsciiCopy(const char* text, size_t length);

}  // namespace LinuxEx
