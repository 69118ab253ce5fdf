// The buffered writer: rewriting bytes a failed volume lost.
#include "archive/buffered_writer.h"

#include "file/dir_iterator.h"
#include "file/file_error.h"

namespace backupmedia {

// Postpones the handling of a failed volume until its successor is about to be created. A failed
// write just records the volume's path, and while that path is set the cache releases nothing.
// PrepareVolumeCreation then compares the size found on the target with the length in the last
// entry and moves the flushed position back by the difference, so the next flush sends those bytes
// again from the cache.
MultiFileArchiveBufferedWriter::MultiFileArchiveBufferedWriter(
    std::unique_ptr<ReaderFileSpace> readerSpace, ArchiveWriterParams& params,
    std::unique_ptr<VolumeRequestCallback> callback)
    : ArchiveBase(std::move(callback)),
      MultiFileArchiveWriter(params, nullptr),
      readerSpace_(std::move(readerSpace)) {}

MultiFileArchiveBufferedWriter::~MultiFileArchiveBufferedWriter() = default;

uint64_t MultiFileArchiveBufferedWriter::ReleasableCacheSize(uint64_t flushed) {
  if (flushed == 0 || !failedVolume_.empty()) return 0;
  // With a cache base of 1000 and a flushed position of 9000, 4000 bytes may go and the newer 4000
  // stay for a rewrite.
  return (static_cast<uint64_t>(flushedPosition_) - cache_.Base()) / 2;
}

bool MultiFileArchiveBufferedWriter::OnVolumeWriteError() {
  failedVolume_ = CurrentVolumePath();
  return true;
}

void MultiFileArchiveBufferedWriter::PrepareVolumeCreation() {
  if (failedVolume_.empty()) return;
  if (readerSpace_ == nullptr) {
    SetFileError(kFileWriteError, OV_PLACE("PrepareVolumeCreation"));
    return;
  }
  // The size of the failed volume as the target holds it.
  const WString path = failedVolume_;
  const char16_t* name = path.c_str();
  readerSpace_->MoveTo(name);
  int64_t size = 0;
  if (readerSpace_->volumesDir != nullptr) {
    std::unique_ptr<i_dir::iterator> entry(readerSpace_->volumesDir->GetIterator(name));
    if (entry != nullptr && !entry->InError())
      size = static_cast<int64_t>(entry->Size());
    else if (!readerSpace_->InError())
      readerSpace_->error = readerSpace_->volumesDir->TakeError();
  }
  const Common::Error looked = readerSpace_->TakeError();
  auto fail = [&] {
    SetFileError(kFileWriteError, OV_PLACE("PrepareVolumeCreation"));
    if (looked) error.SetCause(looked);
  };
  constexpr int64_t kHeader = static_cast<int64_t>(kVolumeHeaderSize);
  if (entries.empty() || size <= kHeader) {
    fail();
    return;
  }
  const int64_t recorded = static_cast<int64_t>(entries.back().dataLength);
  // With 10000 bytes recorded and kHeader + 7000 found on the target, lost is 3000: the entry
  // shrinks to 7000 and flushedPosition_ steps back by 3000.
  const int64_t lost = recorded - (size - kHeader);
  if (lost < 0) {
    // The target holds more than was counted: nothing to write again.
    failedVolume_.clear();
    return;
  }
  if (flushedPosition_ - lost < static_cast<int64_t>(cache_.Base())) {
    // The lost bytes are no longer cached.
    fail();
    return;
  }
  failedVolume_.clear();
  entries.back().dataLength = static_cast<uint64_t>(size - kHeader);
  flushedPosition_ -= lost;
  if (looked) error = looked;
}

}  // namespace backupmedia
