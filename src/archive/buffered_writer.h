// The buffered writer: an archive writer that keeps recently written bytes
// in its cache, so that when a volume turns out shorter on the target than
// the writer believed (a transfer that failed part-way), the missing bytes
// are written again at the start of the next volume. It is the writer half
// of the buffered appender used for FTP locations.
#pragma once

#include <memory>

#include "archive/archive_writer.h"
#include "archive/reader_file_space.h"

namespace backupmedia {

class MultiFileArchiveBufferedWriter : public virtual MultiFileArchiveWriter {
 public:
  // `readerSpace` (taken over) looks at volume files on the target. The
  // writer and the shared ArchiveBase are built from `params` and
  // `callback` only when this is the whole object.
  MultiFileArchiveBufferedWriter(std::unique_ptr<ReaderFileSpace> readerSpace,
                                 ArchiveWriterParams& params,
                                 std::unique_ptr<VolumeRequestCallback> callback = nullptr);
  ~MultiFileArchiveBufferedWriter() override;

 protected:
  // Measures the failed volume on the target and moves the flushed position
  // back by the bytes it lacks.
  void PrepareVolumeCreation() override;
  // Half of the flushed bytes the cache holds; none while a failure is
  // being handled.
  uint64_t ReleasableCacheSize(uint64_t flushed) override;
  // Records the current volume as failed and goes on with a new one.
  bool OnVolumeWriteError() override;
  // Flushed bytes stay in the cache until they are known to be on the target.
  bool KeepsFlushedBytes() const override { return true; }

 private:
  std::unique_ptr<ReaderFileSpace> readerSpace_;
  WString failedVolume_;  // full path of the volume in which a write failed
};

}  // namespace backupmedia
