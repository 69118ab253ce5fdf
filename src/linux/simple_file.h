// A minimal read-only file over a POSIX descriptor, for reading the system's
// tables, and the reader of the kernel's mount table built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file/file.h"

namespace LinuxEx {

// Owns its descriptor (close-on-exec) and closes it when destroyed. A failed
// open leaves 0x40007 in the error slot; while the slot holds an error every
// operation does nothing.
class i_simple_file_base : public ri_file {
 public:
  explicit i_simple_file_base(int fd);
  ~i_simple_file_base() override;

  // Reads until `size` bytes are in, the end of the file or a failed read.
  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;

 private:
  int64_t SeekTo(int64_t offset, int whence);

  int fd_;
};

class i_simple_file : public i_simple_file_base {
 public:
  explicit i_simple_file(const std::string& path);
};

// One line of the mount table.
struct MountEntry {
  std::string type;
  std::string device;
  std::string mount_point;
};

// Appends one entry for each line of the table at `path` that has at least
// three blank-separated fields (escapes kept as they are); false when the
// file cannot be opened.
bool ReadMountTableFile(const std::string& path, std::vector<MountEntry>& list);
// The kernel's table, /proc/mounts under `root` (empty on the real system).
bool ReadMountTable(const std::string& root, std::vector<MountEntry>& list);

}  // namespace LinuxEx
