// What the system knows about a block device's hardware: bus type and SCSI
// address, optical or not, model text, ATA security and self-encryption,
// logical and physical sector sizes with the alignment offset, the CHS
// limits and the size. The answers of the devices (IDENTIFY, INQUIRY, READ
// CAPACITY(16)) are read by plain functions over their bytes; the Detect*
// functions ask the kernel and the device through the device handle layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linux/disk_record.h"

namespace LinuxEx {

class DiskSupport;

struct SectorSizes {
  uint32_t logical = 0;
  uint32_t physical = 0;
  uint32_t alignment = 0;  // logical sectors from sector 0 to a physical boundary
};

// True for the drive models known to have 4096-byte physical sectors while
// reporting 512 (Western Digital suffixes, Seagate, Hitachi and HGST series).
bool IsFourKModel(const std::string& model);
// Sector sizes from IDENTIFY words 106, 117-118, 209 and 217 (512 bytes),
// on top of what `out` holds (a physical size from the model lists).
void SectorSizesFromIdentify(const unsigned char* identify, SectorSizes& out);
// Sector sizes from a READ CAPACITY(16) answer (32 bytes).
SectorSizes SectorSizesFromReadCapacity(const unsigned char* answer);
// The decimal number of a sysfs attribute's text (digits, then a line end
// or the end): false for anything else or a number past 64 bits.
bool ParseSysfsNumber(const char* text, uint64_t& out);
// A logical sector size the volume I/O can use: a power of two from 512 to
// 65536 bytes.
bool IsSectorSize(uint64_t size);
// Security enabled (word 128 bits 0 and 1) and trusted computing (word 48).
void SecurityFromIdentify(const unsigned char* identify, bool& ata_security, bool& tcg);

// Printable bytes kept, other runs folded into one blank, no blank at either
// end.
std::string CleanModelText(const unsigned char* text, size_t length);
void ParseScsiAddressFromPath(const std::string& path, uint32_t& host, uint32_t& bus,
                              uint32_t& target, uint32_t& lun);
void ParseRaidAddressFromPath(const std::string& path, uint32_t& host, uint32_t& bus,
                              uint32_t& target, uint32_t& lun);
void ParseIdeAddressFromName(const std::string& name, uint32_t& host, uint32_t& bus,
                             uint32_t& target);
void GetScsiIdLun(DiskSupport& support, const std::string& path, uint32_t& host, uint32_t& bus,
                  uint32_t& target, uint32_t& lun);
bool ReadIdeMedia(DiskSupport& support, uint32_t interface_number, char letter, std::string& text);
bool IsScsiCdromType(DiskSupport& support, uint32_t host, uint32_t bus, uint32_t target,
                     uint32_t lun);

bool DetectDeviceInfo(DiskSupport& support, UnixVolID& record);
bool DetectDeviceType(DiskSupport& support, UnixVolID& record);
bool DetectModel(DiskSupport& support, UnixVolID& record);
void DetectSecurity(DiskSupport& support, UnixVolID& record);
void DetectSectorSize(DiskSupport& support, UnixVolID& record);
void DetectGeometry(DiskSupport& support, UnixVolID& record);
void SetMaxLocus(UnixVolID& record, uint8_t max_sector, uint8_t max_head, uint64_t max_cylinder);

}  // namespace LinuxEx
