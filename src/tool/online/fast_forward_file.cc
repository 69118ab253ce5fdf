// Comparing, skipping and appending writes over existing data.
#include "tool/online/fast_forward_file.h"

#include <cstring>
#include <new>

#include "file/file_error.h"

namespace Backup::Online {

FastForwardFile::FastForwardFile(std::shared_ptr<rio_file> file)
    : ro_file_delegate_holder(std::shared_ptr<ro_file>(file, file.get())),
      reader_(file.get()),
      readerOwner_(std::move(file)) {
  if (reader_ == nullptr || InError()) return;
  oldSize_ = reader_->Size();
  TakeReaderError();
}

FastForwardFile::~FastForwardFile() = default;

void FastForwardFile::TakeReaderError() {
  error = reader_->TakeError();
}

bool FastForwardFile::FileIsConsistent(const void* data, uint64_t size) {
  if (InError()) return false;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
  if (buffer == nullptr) {
    SetFileError(kFileNoMemory, OV_PLACE("FileIsConsistent"));
    return false;
  }
  ::Read(*reader_, buffer.get(), size);
  TakeReaderError();
  if (InError()) return false;
  if (size != 0 && memcmp(buffer.get(), data, size) != 0) {
    SetFileError(kFileAlreadyExists, OV_PLACE("FileIsConsistent"));
    return false;
  }
  return true;
}

void FastForwardFile::Write(const void* data, uint64_t size, uint64_t& count) {
  count = 0;
  if (InError()) return;
  if (reader_ == nullptr) {
    SetFileError(kFileNotSupported, OV_PLACE("Write"));
    return;
  }
  const int64_t position = SeekRel(0);
  if (InError()) return;
  writePosition_ = position;
  const int64_t old = oldSize_;

  // Nothing old here: a plain write.
  if (old <= 0 || position >= old || position < 0) {
    ro_file_delegate_base::Write(data, size, count);
    return;
  }
  const uint64_t before_end = static_cast<uint64_t>(old - position);

  // The first write, when it lies within the old data, is compared in full.
  if (position == 0 && size <= before_end) {
    if (FileIsConsistent(data, size)) count = size;
    return;
  }

  // Wholly inside the old data: trusted, skipped unread.
  if (position != 0 && size < before_end) {
    reader_->SeekRel(static_cast<int64_t>(size));
    TakeReaderError();
    if (!InError()) count = size;
    return;
  }

  // Reaches or crosses the old end: compare up to it, write the rest.
  if (!FileIsConsistent(data, before_end)) return;
  count = before_end;
  uint64_t written = 0;
  ro_file_delegate_base::Write(static_cast<const unsigned char*>(data) + before_end,
                               size - before_end, written);
  count += written;
}

}  // namespace Backup::Online
