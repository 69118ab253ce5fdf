// Fuzzes the restore side of the backup streams: the bytes are cut into
// chunks (a kind byte, a 16-bit little-endian length, the payload) and
// restored as one entry of a scratch directory. Whatever the chunks say, the
// restore must end in an entry or a clear error, never in a read past a
// payload, a huge allocation or a write outside the scratch directory.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "file/backup.h"
#include "file/memory_file.h"
#include "file/posix_backup.h"
#include "file/posix_dir.h"

namespace {

class Source : public ChunkSource {
 public:
  Source(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  std::unique_ptr<i_file> NextChunk(uint8_t& kind) override {
    if (end_ - p_ < 3) return nullptr;
    kind = p_[0];
    size_t length = Common::LoadLe16(p_ + 1);
    p_ += 3;
    if (length > static_cast<size_t>(end_ - p_)) length = end_ - p_;
    std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
    Write(*file, p_, length);
    file->Seek(0);
    p_ += length;
    return file;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The scratch directory, made once and removed at exit.
char scratch_path[] = "/tmp/fuzz_restore.XXXXXX";

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string made(mkdtemp(scratch_path));
    atexit([] { rmdir(scratch_path); });
    return made;
  }();
  return dir;
}

// Removes the restored entry, clearing inode flags (immutable, append-only)
// that would keep it.
void Clean(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  posix_dir dir(Scratch());
  Source source(data, size);
  BackupStreams streams;
  streams.source = &source;
  PosixRestoreEntry(dir, streams, u"entry");
  Clean(Scratch() + "/entry");
  // Nothing else may have appeared in the scratch directory or beside it.
  for (const auto& e : std::filesystem::directory_iterator(Scratch())) {
    (void)e;
    __builtin_trap();
  }
  return 0;
}
