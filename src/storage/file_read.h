// A remote storage file opened for reading.
//
// Byte ranges are read through ReadFile stream requests whose data arrives
// in samples. A stream transfer that fails for a reason worth a retry is
// started again at the same position, a bounded number of times. A
// sequential read may keep a partly consumed stream for the read that
// follows it, and a range announced as read sequentially (Advise) is fetched
// with one stream. The file also answers its allocation information and
// takes or drops a shared lock on the gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/file_lock.h"
#include "storage/sampled_stream.h"

namespace QStorage::File {

class ReadOnlyFile : public FileBase {
 public:
  // Fetches the size (a missing file throws 0x40011 (kFileNotFound)); takes a shared lock
  // on the gateway unless `share` is set.
  ReadOnlyFile(const DirEssence& dir, const Settings& settings, std::string name,
               std::string suffix, bool share);
  ~ReadOnlyFile() override;

  // Reads up to `size` bytes at `position`; fewer only at the end of the
  // file. `sequential` lets the read use and keep a read-ahead stream; reads
  // without it touch no field and may run on several threads at once.
  virtual void Read(void* buffer, uint64_t position, uint64_t size, uint64_t& count,
                    bool sequential);
  // Takes a shared lock; returns the previous level.
  virtual uint32_t LockShared();
  // Drops the lock; 0x40017 (kFileLockFailed) "Failed to lock the file." when none is held.
  virtual void Unlock();
  // The file's size, including data appended and not yet sent.
  virtual uint64_t CurrentSize();

  // Announces [offset, offset + size) as a range to be read sequentially.
  void Advise(uint64_t offset, uint64_t size);

  struct AllocInfo {
    uint32_t blockSize = 0;
    uint32_t fragmentSize = 0;
    std::vector<uint32_t> allocation;  // per fragment from the one holding the offset; 0 no data
  };
  // 0x4000E (kFileNotSupported) when the gateway reports a block or fragment size of 0.
  AllocInfo GetAllocInfo(uint64_t offset);

 protected:
  // For the read-append file: the size of a created file may be missing,
  // and no shared lock is taken.
  ReadOnlyFile(const DirEssence& dir, const Settings& settings, std::string name,
               std::string suffix, bool share, bool create);

 private:
  // A stream of [offset, offset + length); null when the gateway says there
  // is nothing there (status 0x98005C).
  std::shared_ptr<SampledInputStream> OpenReadStream(uint64_t offset, uint64_t length);
  // The stream for a sequential read at `offset`; `end` receives the end of
  // the range the stream covers; `kept` whether it is the kept stream.
  std::shared_ptr<SampledInputStream> GetStream(uint64_t offset, uint64_t size, uint64_t& end,
                                                bool& kept);
  void ClearReadAhead();

  uint64_t aheadStart = 0;
  uint64_t aheadEnd = 0;
  std::shared_ptr<SampledInputStream> keptStream;
};

}  // namespace QStorage::File
