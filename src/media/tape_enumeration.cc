// Tape device enumeration.
#include "media/tape_enumeration.h"

#include <dirent.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstring>

#include "file/dir_types.h"
#include "linux/device_handle.h"
#include "linux/disk_support.h"
#include "linux/process_disk_support.h"
#include "linux/scsi_commands.h"

namespace backupmedia {

namespace {

constexpr unsigned kScsiTapeMajor = 9;
constexpr unsigned kOnStreamMajor = 206;
// The no-rewind nodes of mode 0: the tape number in the low five bits.
constexpr unsigned kNoRewindFirst = 0x80;
constexpr unsigned kNoRewindLast = 0x9F;
constexpr size_t kInquirySize = 36;
// The longest device node a record takes.
constexpr size_t kLongestNode = 255;

// Bytes [from, to) of the INQUIRY data as text: trailing bytes of 0x20 or
// less dropped, other control bytes shown as blanks.
std::string InquiryText(const unsigned char* data, size_t from, size_t to) {
  while (to > from && data[to - 1] <= 0x20) --to;
  std::string text;
  for (size_t i = from; i < to; ++i)
    text.push_back(data[i] < 0x20 ? ' ' : static_cast<char>(data[i]));
  return text;
}

void AddTapeDevice(const std::string& path, std::vector<MediaDeviceInfo>& list,
                   std::array<bool, 64>& seen, const TapeEnumerationSetup& setup) {
  if (path.size() > kLongestNode) return;
  struct stat st {};
  if (!setup.stat(path, st) || !S_ISCHR(st.st_mode)) return;
  // The kernel's numbers, not the 8-bit fields of the old 16-bit encoding:
  // a tape numbered 32 or higher must not pass for tape 0.
  const unsigned major = ::major(st.st_rdev);
  const unsigned minor = ::minor(st.st_rdev);
  if (major != kScsiTapeMajor && major != kOnStreamMajor) return;
  if (minor < kNoRewindFirst || minor > kNoRewindLast) return;
  const size_t index = (major == kOnStreamMajor ? 32 : 0) + (minor & 0x1F);
  if (seen[index]) return;
  seen[index] = true;
  unsigned char data[kInquirySize] = {};
  if (!setup.inquiry(path, data)) return;
  const size_t length = static_cast<size_t>(data[4]) + 5;
  if (length < kInquirySize) std::memset(data + length, 0, kInquirySize - length);
  MediaDeviceInfo record;
  record.kind = kMediaTapeDrive;
  record.devicePath = path;
  record.vendor = InquiryText(data, 8, 16);
  record.product = InquiryText(data, 16, 32);
  record.revision = InquiryText(data, 32, 36);
  list.push_back(record);
}

}  // namespace

TapeEnumerationSetup SystemTapeEnumeration() {
  TapeEnumerationSetup setup;
  setup.stat = [](const std::string& path, struct stat& out) {
    return ::stat(path.c_str(), &out) == 0;
  };
  setup.inquiry = [](const std::string& path, unsigned char* data) {
    unsigned char buffer[LinuxEx::kInquiryBufferSize] = {};
    if (!LinuxEx::ScsiInquiry(LinuxEx::ProcessDiskSupport(), path, buffer)) return false;
    std::memcpy(data, buffer + LinuxEx::kInquiryDataOffset, kInquirySize);
    return true;
  };
  return setup;
}

void EnumerateTapeDrives(std::vector<MediaDeviceInfo>& list, const TapeEnumerationSetup& setup) {
  std::array<bool, 64> seen{};
  std::string directory = setup.root + "/dev/tapes";
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    directory = setup.root + "/devfs/tapes";
    dir = opendir(directory.c_str());
  }
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      AddTapeDevice(directory + "/" + entry->d_name + "/mtn", list, seen, setup);
    }
    closedir(dir);
  }
  for (char digit = '0'; digit <= '8'; ++digit)
    AddTapeDevice(setup.root + "/dev/nst" + digit, list, seen, setup);
}

}  // namespace backupmedia
