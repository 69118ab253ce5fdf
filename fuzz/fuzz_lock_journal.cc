// Fuzzes the reader of old lock journals: the input is the content of a
// journal left in the lock directory by another client. A starting client
// reads it line by line; bad lines are traced and dropped. Errors are fine;
// a crash, an out-of-range read or an unbounded allocation is not.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/posix_dir.h"
#include "storage/lock_storage.h"

namespace {

const std::string& Directory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/ov_fuzz_lock_journal_XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void Clear(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Directory();
  Clear(dir);
  {
    std::ofstream out(dir + "/0A1B2C3D-4E5F-4061-8000-00AABBCCDDEE.lockstorage", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    std::shared_ptr<QStorage::LockStorage> storage =
        QStorage::CreateLockStorage(std::make_unique<posix_dir>(dir));
    storage->TakeStaleLocks("a", "s");
    storage->TakeStaleLocks("a", "");
  } catch (const Common::Error&) {
  }
  Clear(dir);
  return 0;
}
