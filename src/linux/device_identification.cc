// Device identification: bus type, model, security, sector sizes, geometry.
#include "linux/device_identification.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "linux/device_handle.h"
#include "linux/device_index.h"
#include "linux/device_tables.h"
#include "linux/disk_support.h"
#include "linux/scsi_commands.h"

namespace LinuxEx {
namespace {

constexpr unsigned long kHdioGetGeo = 0x0301;
constexpr unsigned long kMdpModelRequest = 0x80400985;

const char* const kWdSuffixes[] = {"AARS", "AUDS", "AURS", "BPVS", "BPVT", "BUVS",
                                   "BUVT", "EARS", "EUDS", "EURS", "EZRS", "TPVT",
                                   "KPVT", "AALX", "EALX", "BUDT", "BPKT"};
const char* const kSeagateModels[] = {
    "ST2000DL001-9VT156", "ST2000DL003-9VT166", "ST1500DL001-9VT15L", "ST1500DL003-9VT16L",
    "ST1000DL002-9TT153", "ST2000DL001 9VT156", "ST2000DL003 9VT166", "ST1500DL001 9VT15L",
    "ST1500DL003 9VT16L", "ST1000DL002 9TT153"};

uint16_t Word(const unsigned char* identify, size_t word) {
  return Common::LoadLe16(identify + 2 * word);
}

bool WordValid(uint16_t word) {
  return (word & 0xC000) == 0x4000;
}

bool IsWdFourK(const std::string& model) {
  const size_t wd = model.find("WD");
  if (wd == std::string::npos) return false;
  const size_t dash = model.find('-', wd);
  if (dash == std::string::npos || dash < wd + 2 + 4) return false;
  const std::string suffix = model.substr(dash - 4, 4);
  for (const char* known : kWdSuffixes)
    if (suffix == known) return true;
  return false;
}

std::string DeviceName(DiskSupport& support, const std::string& device) {
  const std::string& dir = support.DevDir();
  return device.size() >= dir.size() ? device.substr(dir.size()) : std::string();
}

// A decimal number from a file of the device's sysfs directory, reached by
// its device number (so a node under another name or none is no matter).
bool ReadSysfsNumber(DiskSupport& support, const UnixVolID& record, const char* file,
                     uint64_t& out) {
  char path[96];
  snprintf(path, sizeof(path), "/sys/dev/block/%u:%u/%s", record.major, record.minor, file);
  FILE* stream = fopen(support.RootPath(path).c_str(), "r");
  if (stream == nullptr) return false;
  char text[32] = {};
  const bool read = fgets(text, sizeof(text), stream) != nullptr;
  fclose(stream);
  return read && ParseSysfsNumber(text, out);
}

// The kernel's logical sector size of the device itself: BLKSSZGET on its
// node, else, where the node cannot be opened (a user without access to
// it), its block queue's logical_block_size in sysfs (a partition has its
// disk's queue, one directory up); 0 when neither answers.
uint32_t KernelSectorSize(DiskSupport& support, const UnixVolID& record, DeviceEntry& entry) {
  if (DeviceFileHolder file = entry.AcquirePreferSync()) {
    int size = 0;
    if ((*file)->Ioctl(kBlkSszGet, &size) == 0 && size > 0) return static_cast<uint32_t>(size);
  }
  uint64_t size = 0;
  for (const char* file : {"queue/logical_block_size", "../queue/logical_block_size"})
    if (ReadSysfsNumber(support, record, file, size) && IsSectorSize(size))
      return static_cast<uint32_t>(size);
  return 0;
}

// A partition's sector size from its disk's record (unknown when the disk
// is found but its record is not), else 2048 for an optical drive and 512.
uint32_t SectorSizeWithoutKernel(DiskSupport& support, const UnixVolID& record) {
  uint32_t disk_index = 0;
  UnixVolID disk;
  if (record.partition == 1 && DiskIndexbyPart(support, record, disk_index))
    return support.GetEntry(disk_index, 1, disk) ? disk.sectorSize : kUnknownSectorSize;
  return record.cdrom ? 2048 : 512;
}

// The size in sectors from sysfs (in 512-byte units there), for a device
// whose node cannot be asked; false when sysfs does not say.
bool SizeFromSysfs(DiskSupport& support, UnixVolID& record) {
  uint64_t units = 0;
  if (record.sectorSize == 0 || record.sectorSize == kUnknownSectorSize ||
      !ReadSysfsNumber(support, record, "size", units) || units > UINT64_MAX / 512)
    return false;
  record.size = units * 512 / record.sectorSize;
  return true;
}

}  // namespace

bool ParseSysfsNumber(const char* text, uint64_t& out) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = strtoull(text, &end, 10);
  return errno == 0 && (*end == '\n' || *end == '\0') && (*end == '\0' || end[1] == '\0');
}

bool IsSectorSize(uint64_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

bool IsFourKModel(const std::string& model) {
  if (IsWdFourK(model)) return true;
  if (model.size() > 19 && (model.rfind("Hitachi H", 0) == 0 || model.rfind("HITACHI H", 0) == 0) &&
      model[19] == 'E')
    return true;
  for (const char* known : kSeagateModels)
    if (model == known) return true;
  return model.size() > 22 && model.rfind("HGST H", 0) == 0 && model[16] == 'E';
}

void SectorSizesFromIdentify(const unsigned char* identify, SectorSizes& out) {
  const uint16_t w106 = Word(identify, 106);
  if (WordValid(w106)) {
    const bool several = (w106 & 0x2000) != 0;
    const uint32_t exponent = several ? (w106 & 0x0F) : 0;
    const uint16_t w209 = Word(identify, 209);
    out.alignment = several && WordValid(w209) ? (w209 & 0x3FFF) : 0;
    out.logical = 512;
    if ((w106 & 0x1000) != 0)
      out.logical = 2 * (Word(identify, 117) | (uint32_t{Word(identify, 118)} << 16));
    out.physical = exponent < 16 ? out.logical << exponent : 0;
    if (out.physical > 512) return;
  } else if (out.physical == 0) {
    out.logical = 512;
    out.alignment = 0;
  }
  if (Word(identify, 217) == 1) out.physical = 4096;
}

SectorSizes SectorSizesFromReadCapacity(const unsigned char* answer) {
  SectorSizes sizes;
  sizes.logical = Common::LoadBe32(answer + 8);
  const uint32_t exponent = answer[13] & 0x0F;
  sizes.physical = sizes.logical << exponent;
  const uint32_t lowest = ((answer[14] & 0x3Fu) << 8) | answer[15];
  sizes.alignment = lowest == 0 ? 0 : (1u << exponent) - lowest;
  return sizes;
}

void SecurityFromIdentify(const unsigned char* identify, bool& ata_security, bool& tcg) {
  ata_security = false;
  tcg = false;
  if ((Word(identify, 128) & 3) == 3) {
    ata_security = true;
    return;
  }
  if ((identify[97] & 0xC0) == 0x40) tcg = (Word(identify, 48) & 1) != 0;
}

std::string CleanModelText(const unsigned char* text, size_t length) {
  std::string out;
  bool last_blank = true;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] >= '!') {
      out.push_back(static_cast<char>(text[i]));
      last_blank = false;
    } else if (!last_blank) {
      out.push_back(' ');
      last_blank = true;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void ParseScsiAddressFromPath(const std::string& path, uint32_t& host, uint32_t& bus,
                              uint32_t& target, uint32_t& lun) {
  int n[4] = {};
  const int found = sscanf(path.c_str(), "%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i",
                           &n[0], &n[1], &n[2], &n[3]);
  host = bus = target = lun = 0;
  switch (found) {
    case 4:
      host = n[0], bus = n[1], target = n[2], lun = n[3];
      break;
    case 3:
      bus = n[0], target = n[1], lun = n[2];
      break;
    case 2:
      target = n[0], lun = n[1];
      break;
    case 1:
      target = n[0];
      break;
    default:
      break;
  }
}

void ParseRaidAddressFromPath(const std::string& path, uint32_t& host, uint32_t& bus,
                              uint32_t& target, uint32_t& lun) {
  uint32_t h = 0, b = 0, t = 0, l = 0;
  ParseScsiAddressFromPath(path, h, b, t, l);
  host = b;
  bus = t;
  target = l;
  lun = 0;
}

void ParseIdeAddressFromName(const std::string& name, uint32_t& host, uint32_t& bus,
                             uint32_t& target) {
  const size_t skip = name.rfind("cdroms", 0) == 0 ? 7 : 0;
  if (name.size() < skip + 3) return;
  const uint32_t a = static_cast<uint32_t>(static_cast<unsigned char>(name[skip + 2]) - 'a');
  host = a / 4;
  bus = (a / 2) & 1;
  target = a & 1;
}

void GetScsiIdLun(DiskSupport& support, const std::string& path, uint32_t& host, uint32_t& bus,
                  uint32_t& target, uint32_t& lun) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  uint32_t idlun[2] = {};
  const int result = SafeIoctl(support, fd, kScsiIoctlGetIdLun, idlun);
  close(fd);
  if (result != 0) return;
  host = idlun[0] >> 24;
  bus = (idlun[0] >> 16) & 0xFF;
  lun = (idlun[0] >> 8) & 0xFF;
  target = idlun[0] & 0xFF;
}

bool ReadIdeMedia(DiskSupport& support, uint32_t interface_number, char letter, std::string& text) {
  std::string path = support.RootPath("/proc/ide/ideX/hdX/media");
  const size_t first = path.size() - 11;  // the X of "ideX"
  path[first] = static_cast<char>('0' + interface_number);
  path[first + 4] = letter;
  text.clear();
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char buffer[128] = {};
  const size_t got = fread(buffer, 1, 127, file);
  fclose(file);
  text.assign(buffer, strnlen(buffer, got));
  return true;
}

bool IsScsiCdromType(DiskSupport& support, uint32_t host, uint32_t bus, uint32_t target,
                     uint32_t lun) {
  char path[96];
  snprintf(path, sizeof(path), "/sys/bus/scsi/devices/%u:%u:%u:%u/type", host, bus, target, lun);
  FILE* file = fopen(support.RootPath(path).c_str(), "r");
  if (file == nullptr) return false;
  int type = 0;
  const bool read = fscanf(file, "%i\n", &type) == 1;
  fclose(file);
  return read && type == 5;
}

bool DetectDeviceInfo(DiskSupport& support, UnixVolID& record) {
  if (IsWholeDiskName(support, record.major, record.device)) {
    record.partition = 0;
    DetectDeviceType(support, record);
    DetectModel(support, record);
    DetectSecurity(support, record);
  } else {
    record.partition = 1;
  }
  DetectGeometry(support, record);
  return true;
}

bool DetectDeviceType(DiskSupport& support, UnixVolID& record) {
  if (record.interface != kInterfaceUnknown) return true;
  const uint32_t major = record.major;
  if (IsIdeMajor(major)) {
    if (support.DevfsInUse()) {
      ParseScsiAddressFromPath(record.device, record.host, record.bus, record.target, record.lun);
    } else {
      ParseIdeAddressFromName(DeviceName(support, record.device), record.host, record.bus,
                              record.target);
    }
    record.interface = kInterfaceAta;
    std::string media;
    const bool read = ReadIdeMedia(
        support, record.bus, static_cast<char>('a' + IdeDriveIndex(major, record.minor)), media);
    if (media == "cdrom\n") record.removable = record.cdrom = 1;
    return read;
  }
  if (major == 8 || major == 11 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135)) {
    record.interface = kInterfaceScsi;
    GetScsiIdLun(support, record.device, record.host, record.bus, record.target, record.lun);
    const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
    const unsigned char* identify = entry->GetAtaIdentify(record);
    if (identify != nullptr && Word(identify, 80) != 0xFFFF) {
      const uint16_t version = Word(identify, 80);
      int highest = 0;
      for (int bit = 14; bit >= 1 && highest == 0; --bit)
        if ((version & (1u << bit)) != 0) highest = bit;
      record.interface =
          highest > 4 ? (Word(identify, 93) == 0 ? kInterfaceSata : kInterfaceAta) : kInterfaceAta;
    }
    if (IsScsiCdromType(support, record.host, record.bus, record.target, record.lun))
      record.removable = record.cdrom = 1;
    return true;
  }
  if (major == 9) return true;
  if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111)) {
    ParseRaidAddressFromPath(record.device, record.host, record.bus, record.target, record.lun);
    record.interface = kInterfaceRaid;
    return true;
  }
  if ((major >= 48 && major <= 55) || major == 114 || IsMdpMajor(support, major)) {
    ParseScsiAddressFromPath(record.device, record.host, record.bus, record.target, record.lun);
    record.interface = kInterfaceRaid;
    return true;
  }
  return false;
}

bool DetectModel(DiskSupport& support, UnixVolID& record) {
  if (record.interface == kInterface1394) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/scsi/sbp2_0/%u", record.host);
    if (FILE* file = fopen(support.RootPath(path).c_str(), "r")) {
      char want[64];
      snprintf(want, sizeof(want), "  [Channel: %02u, Id: %02u, Lun: %02u] ", record.bus,
               record.target, record.lun);
      char line[256];
      unsigned char buffer[256] = {};
      bool found = false;
      while (fgets(line, sizeof(line), file) != nullptr)
        if (strncmp(line, want, strlen(want)) == 0) {
          found = true;
          break;
        }
      if (found && fgets(line, sizeof(line), file) != nullptr &&
          strncmp(line, "Vendor: ", 8) == 0) {
        line[strcspn(line, "\n")] = 0;
        memcpy(buffer, line + 8, strnlen(line + 8, 255));
        buffer[8] = ' ';
        if (fgets(line, sizeof(line), file) != nullptr && strncmp(line, "Model: ", 7) == 0) {
          line[strcspn(line, "\n")] = 0;
          memset(buffer + 9, 0, sizeof(buffer) - 9);
          memcpy(buffer + 9, line + 7, strnlen(line + 7, 255 - 9));
          fclose(file);
          record.model = CleanModelText(buffer, strnlen(reinterpret_cast<char*>(buffer), 255));
          return true;
        }
      }
      fclose(file);
    }
  }
  if (record.major == 60 || IsMdpMajor(support, record.major)) {
    const int fd = open(record.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      unsigned char text[64] = {};
      if (support.DeviceIoctl(fd, kMdpModelRequest, text) == 0)
        record.model = CleanModelText(text, sizeof(text));
      close(fd);
    }
  }
  if (!record.model.empty()) return true;
  const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
  if (const unsigned char* identify = entry->GetAtaIdentify(record)) {
    record.model = CleanModelText(identify + 54, 40);
    if (!record.model.empty()) return true;
  }
  const unsigned char* inquiry = entry->GetInquiry(record);
  if (inquiry == nullptr) return false;
  unsigned char text[25];
  memcpy(text, inquiry + kInquiryDataOffset + 8, 8);
  text[8] = ' ';
  memcpy(text + 9, inquiry + kInquiryDataOffset + 16, 16);
  record.model = CleanModelText(text, sizeof(text));
  return !record.model.empty();
}

void DetectSecurity(DiskSupport& support, UnixVolID& record) {
  record.ata_security = 0;
  record.tcg_encrypted = 0;
  const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
  const unsigned char* identify = entry->GetAtaIdentify(record);
  if (identify == nullptr) return;
  bool security = false;
  bool tcg = false;
  SecurityFromIdentify(identify, security, tcg);
  record.ata_security = security;
  record.tcg_encrypted = tcg;
}

void DetectSectorSize(DiskSupport& support, UnixVolID& record) {
  const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
  SectorSizes sizes{512, 512, 0};
  const bool opens = static_cast<bool>(entry->AcquirePreferSync());
  const uint32_t kernel_size = KernelSectorSize(support, record, *entry);
  if (opens) {
    if (IsFourKModel(record.model)) {
      // These drives report 512-byte physical sectors: the list wins.
      sizes = {512, 4096, 0};
    } else if (const unsigned char* identify = entry->GetAtaIdentify(record)) {
      sizes = {};
      SectorSizesFromIdentify(identify, sizes);
    } else if (record.interface == kInterfaceUsb || record.interface == kInterfaceScsi) {
      unsigned char answer[kReadCapacity16Size] = {};
      sizes = {};
      if (ReadCapacity16(support, record.device, answer))
        sizes = SectorSizesFromReadCapacity(answer);
    }
  }
  if (sizes.logical == 0) sizes.logical = 512;
  if (sizes.physical == 0) sizes.physical = sizes.logical;
  record.sectorSize = kernel_size != 0 ? kernel_size : sizes.logical;
  record.physical_sector_size = sizes.physical;
  record.alignment_offset = sizes.alignment;
}

void SetMaxLocus(UnixVolID& record, uint8_t max_sector, uint8_t max_head, uint64_t max_cylinder) {
  record.max_sector = max_sector;
  record.max_head = max_head;
  record.max_cylinder = max_cylinder;
}

void DetectGeometry(DiskSupport& support, UnixVolID& record) {
  if (record.partition == 0) DetectSectorSize(support, record);
  const DeviceEntryRef entry = support.Devices().GetDeviceEntry(record);
  if (record.sectorSize == kUnknownSectorSize) {
    // The kernel knows the logical sector size of every device and
    // partition (a loop device and its partitions have no disk record to
    // take it from); the disk's record and the defaults stand in only where
    // it cannot be asked.
    record.sectorSize = KernelSectorSize(support, record, *entry);
    if (record.sectorSize == 0) record.sectorSize = SectorSizeWithoutKernel(support, record);
  }
  {
    DeviceFileHolder file = entry->AcquireMain();
    if (!file) {
      SizeFromSysfs(support, record);
      return;
    }
    struct hd_geometry geometry = {};
    const uint64_t end = record.start + record.size;
    if ((*file)->Ioctl(kHdioGetGeo, &geometry) == 0 && geometry.sectors != 0) {
      const uint8_t max_head = static_cast<uint8_t>(geometry.heads - 1);
      SetMaxLocus(record, geometry.sectors, max_head,
                  end / (uint64_t{max_head} + 1) / geometry.sectors);
    } else {
      SetMaxLocus(record, 63, 254, end / 255 / 63);
    }
  }
  bool sized = false;
  if (DeviceFileHolder file = entry->AcquirePreferSync()) {
    uint64_t bytes = 0;
    unsigned long units = 0;
    if ((*file)->Ioctl(kBlkGetSize64, &bytes) == 0 && record.sectorSize != 0 &&
        record.sectorSize != kUnknownSectorSize) {
      record.size = bytes / record.sectorSize;
      sized = true;
    } else if ((*file)->Ioctl(kBlkGetSize, &units) == 0) {
      record.size = units;
      sized = true;
    }
  }
  if (!sized) SizeFromSysfs(support, record);
  if (record.cdrom) record.partition = 1;
}

}  // namespace LinuxEx
