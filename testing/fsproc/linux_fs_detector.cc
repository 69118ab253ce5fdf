// A disk over the disk support's device sectors, and the detection on it.
#include "fsproc/linux_fs_detector.h"

#include "fs/framework/request.h"
#include "fs/framework/simple_disk.h"

namespace fsproc {
namespace {

// Reads only; a short read or any other operation fails the detection.
class TmpStub : public Fdisk::SimpleDisk {
 public:
  explicit TmpStub(const LinuxEx::DeviceSectors& device) : device_(device) {
    sectorSize = device.sectorSize;
    size = device.size;
    geometry.sectorsPerTrack = 63;
    geometry.highestHead = 15;
  }
  Common::Error IoOp(int32_t operation, uint64_t firstSector, void* buffer,
                     uint64_t count) override {
    if (operation != kRead || !device_.Read(firstSector, buffer, count))
      throw Common::Error(0, OV_PLACE("TmpStub::IoOp"));
    return Common::Error();
  }

 private:
  const LinuxEx::DeviceSectors& device_;
};

}  // namespace

LinuxEx::FileSystemDetector LinuxFileSystemDetector() {
  return [](const LinuxEx::DeviceSectors& device, uint32_t& type) {
    TmpStub disk(device);
    resizer::PartitionInformation volume;
    volume.disk = &disk;
    volume.sectorSize = device.sectorSize;
    volume.start = 0;
    volume.size = device.size;
    volume.type = 0;
    volume.allowedTypes = ~0u;
    try {
      const Common::Error error = resizer::DetectFileSystem(volume);
      if (error.Code() != 0) return false;
    } catch (const Common::Error&) {
      return false;
    }
    type = static_cast<uint32_t>(volume.type);
    return true;
  };
}

}  // namespace fsproc
