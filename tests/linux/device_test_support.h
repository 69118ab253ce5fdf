// Support of the device tests: a loop device over a sparse backing file
// (skipped with its reason where the container cannot make one), an ioctl
// stand-in that answers the identification requests from canned bytes and
// passes every other request to the kernel, and a sleeper that records its
// pauses and can act on one of them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/sleeper.h"
#include "linux/disk_support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace device_test {

// A loop device over a file of `bytes` random bytes (sparse holes between
// random runs are not needed: every byte is checked).
class LoopDevice {
 public:
  LoopDevice(const std::string& backing, uint64_t bytes, uint32_t sector_size = 512,
             bool fill = true)
      : backing_(backing) {
    std::string content;
    if (fill) {
      std::mt19937_64 random(bytes ^ sector_size);
      content.resize(bytes);
      for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        const uint64_t value = random();
        memcpy(&content[i], &value, 8);
      }
      FILE* file = fopen(backing.c_str(), "w");
      if (file == nullptr) return;
      fwrite(content.data(), 1, content.size(), file);
      fclose(file);
    } else {
      TestSupport::Shell("truncate -s " + std::to_string(bytes) + " '" + backing + "'");
    }
    int status = -1;
    std::string out =
        TestSupport::Shell("losetup -f --show --sector-size " + std::to_string(sector_size) + " '" +
                               backing + "' 2>&1",
                           &status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (status != 0) {
      why_ = "losetup cannot make a loop device here: " + out;
      return;
    }
    path_ = out;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0) {
      major_ = major(st.st_rdev);
      minor_ = minor(st.st_rdev);
    }
  }
  ~LoopDevice() {
    if (!path_.empty()) TestSupport::Shell("losetup -d '" + path_ + "'");
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& WhyNot() const { return why_; }
  const std::string& Path() const { return path_; }
  uint32_t Major() const { return major_; }
  uint32_t Minor() const { return minor_; }

 private:
  std::string backing_;
  std::string path_;
  std::string why_;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
};

// A record of a whole device node.
inline UnixVolID RecordOf(const std::string& path, uint32_t major, uint32_t minor,
                          uint32_t sector_size, uint64_t sectors) {
  UnixVolID record(major, minor);
  record.device = path;
  record.sectorSize = sector_size;
  record.size = sectors;
  return record;
}

// Answers requests from canned handlers; the rest go to the kernel.
class CannedIoctl {
 public:
  using Handler = std::function<int(int fd, void* argument)>;
  // Handlers of SG_IO by the command's operation code.
  using ScsiHandler = std::function<int(sg_io_hdr_t& io)>;

  void On(unsigned long request, Handler handler) { handlers_[request] = std::move(handler); }
  void OnScsi(unsigned char operation, ScsiHandler handler) {
    scsi_[operation] = [handler = std::move(handler)](int, sg_io_hdr_t& io) { return handler(io); };
  }
  // The same with the descriptor the request is made on.
  void OnScsiFd(unsigned char operation, std::function<int(int fd, sg_io_hdr_t& io)> handler) {
    scsi_[operation] = std::move(handler);
  }
  // Copies `bytes` into the SG_IO data area for commands of `operation`.
  void ScsiAnswer(unsigned char operation, std::vector<unsigned char> bytes) {
    OnScsi(operation, [bytes](sg_io_hdr_t& io) {
      memcpy(io.dxferp, bytes.data(), std::min<size_t>(bytes.size(), io.dxfer_len));
      return 0;
    });
  }
  void Fail(unsigned long request, int error_number = ENOTTY) {
    On(request, [error_number](int, void*) {
      errno = error_number;
      return -1;
    });
  }

  LinuxEx::IoctlFunction Function() {
    return [this](int fd, unsigned long request, void* argument) {
      {
        // Transfers on other threads issue requests too.
        std::lock_guard<std::mutex> hold(calls_mutex_);
        calls.push_back(request);
      }
      if (request == 0x2285) {
        auto& io = *static_cast<sg_io_hdr_t*>(argument);
        auto it = scsi_.find(static_cast<const unsigned char*>(io.cmdp)[0]);
        if (it != scsi_.end()) return it->second(fd, io);
        errno = EINVAL;
        return -1;
      }
      auto it = handlers_.find(request);
      if (it != handlers_.end()) return it->second(fd, argument);
      return LinuxEx::SystemIoctl(fd, request, argument);
    };
  }

  size_t Count(unsigned long request) {
    std::lock_guard<std::mutex> hold(calls_mutex_);
    size_t n = 0;
    for (unsigned long r : calls) n += r == request;
    return n;
  }

  std::vector<unsigned long> calls;

 private:
  std::mutex calls_mutex_;
  std::map<unsigned long, Handler> handlers_;
  std::map<unsigned char, std::function<int(int fd, sg_io_hdr_t& io)>> scsi_;
};

// Records pauses; `on_pause` (when set) runs after each with its number.
class ActingSleeper : public Common::Sleeper {
 public:
  void Sleep(uint32_t milliseconds) override {
    pauses.push_back(milliseconds);
    if (on_pause) on_pause(pauses.size());
  }
  std::vector<uint32_t> pauses;
  std::function<void(size_t)> on_pause;
};

// A 36-byte standard INQUIRY answer.
inline std::vector<unsigned char> InquiryData(const char* vendor, const char* product,
                                              const char* revision, unsigned char type = 5) {
  std::vector<unsigned char> data(36, 0);
  data[0] = type;
  data[1] = 0x80;
  data[3] = 2;
  data[4] = 31;
  auto put = [&](size_t at, const char* text, size_t length) {
    memset(&data[at], ' ', length);
    memcpy(&data[at], text, std::min(strlen(text), length));
  };
  put(8, vendor, 8);
  put(16, product, 16);
  put(32, revision, 4);
  return data;
}

// A test with a root directory, a recording sleeper and canned ioctls, and
// the disk support setup over them.
class DeviceFixture : public ::testing::Test {
 protected:
  LinuxEx::DiskSupportSetup MakeSetup() {
    LinuxEx::DiskSupportSetup setup;
    setup.root = dir.path();
    setup.sleeper = &sleeper;
    setup.ioctl = canned.Function();
    return setup;
  }
  TestSupport::TempDir dir{"ov_device"};
  ActingSleeper sleeper;
  CannedIoctl canned;
};

}  // namespace device_test
