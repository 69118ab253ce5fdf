// Stand-ins for the copy engine's tests: a source over bytes that records
// its reads and answers "ALCI" from a table, a target that records writes,
// seeks and truncations, and a directory that hands out sources and then
// "The drive is not ready.". Faults are injected per read or write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/wstring.h"
#include "file/dir.h"
#include "file/file.h"
#include "file/file_error.h"
#include "storage/remote_file.h"

namespace tool_test {

struct ReadLog {
  std::mutex mutex;
  // (handle number, offset) of every read.
  std::vector<std::pair<int, int64_t>> reads;
  void Add(int handle, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex);
    reads.emplace_back(handle, offset);
  }
};

class ByteSource : public ri_file {
 public:
  ByteSource(const std::vector<uint8_t>* data, ReadLog* log, int handle)
      : data_(data), log_(log), handle_(handle) {}

  // "ALCI" answers: granule and one flag per granule from 0; empty: not answered.
  uint64_t granule = 0;
  std::vector<uint64_t> flags;
  size_t flagsPerAnswer = 3;
  // A read starting at this offset fails after `failBytes` bytes.
  int64_t failAt = -1;
  uint64_t failBytes = 0;
  Common::ErrorCode failCode = 0x2030008;
  // Reads see at most this many bytes (a source that shrank).
  int64_t visibleSize = -1;
  // One read brings at most this many bytes (0: no limit).
  uint64_t maxPerRead = 0;

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    if (log_) log_->Add(handle_, position_);
    const int64_t end = visibleSize >= 0 ? visibleSize : static_cast<int64_t>(data_->size());
    uint64_t n = position_ < end ? std::min<uint64_t>(size, end - position_) : 0;
    if (maxPerRead != 0) n = std::min(n, maxPerRead);
    bool fail = position_ == failAt;
    if (fail) n = std::min(n, failBytes);
    if (n) std::memcpy(buffer, data_->data() + position_, n);
    position_ += static_cast<int64_t>(n);
    count = n;
    if (fail) SetError(Common::Error(failCode, OV_PLACE("Read")));
  }
  void IOCTL(IoctlRequest* request) override {
    if (InError()) return;
    if (request->code != IoctlCode::ALCI || granule == 0) {
      SetFileError(kFileNotSupported, OV_PLACE("IOCTL"));
      return;
    }
    auto* alci = static_cast<QStorage::File::AllocInfoRequest*>(request);
    const uint64_t first = static_cast<uint64_t>(alci->offset) / granule;
    alci->values.clear();
    for (uint64_t i = first; i < flags.size() && alci->values.size() < flagsPerAnswer; ++i)
      alci->values.push_back(flags[i]);
    alci->fragmentSize = granule;
    alci->blockSize = granule;
    alci->offset = static_cast<int64_t>((first + alci->values.size()) * granule);
  }
  int64_t Seek(int64_t position) override {
    if (InError()) return 0;
    position_ = position;
    return position_;
  }
  int64_t SeekRel(int64_t distance) override { return Seek(position_ + distance); }
  int64_t SeekEnd(int64_t distance) override {
    return Seek(static_cast<int64_t>(data_->size()) + distance);
  }

 private:
  const std::vector<uint8_t>* data_;
  ReadLog* log_;
  int handle_;
  int64_t position_ = 0;
};

// A target over a byte vector that logs "W<n>", "S<n>" and "T<n>".
class RecordingTarget : public ro_file {
 public:
  std::vector<uint8_t> bytes;
  std::vector<std::string> ops;
  // The write with this index (from 0) fails: with an error, or short.
  int failWrite = -1;
  bool shortInsteadOfError = false;
  int writes = 0;

  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    if (InError()) return;
    ops.push_back("W" + std::to_string(size));
    if (writes++ == failWrite) {
      if (shortInsteadOfError) {
        count = size / 2;
      } else {
        SetFileError(kFileWriteError, OV_PLACE("Write"));
        return;
      }
    } else {
      count = size;
    }
    if (bytes.size() < position_ + count) bytes.resize(position_ + count);
    if (count) std::memcpy(bytes.data() + position_, data, count);
    position_ += count;
  }
  void Truncate(int64_t size) override {
    if (InError()) return;
    ops.push_back("T" + std::to_string(size));
    bytes.resize(static_cast<size_t>(size));
  }
  int64_t Seek(int64_t position) override {
    if (InError()) return 0;
    position_ = static_cast<uint64_t>(position);
    return position;
  }
  int64_t SeekRel(int64_t distance) override {
    if (InError()) return 0;
    ops.push_back("S" + std::to_string(distance));
    position_ += static_cast<uint64_t>(distance);
    return static_cast<int64_t>(position_);
  }
  int64_t SeekEnd(int64_t distance) override {
    return Seek(static_cast<int64_t>(bytes.size()) + distance);
  }

 private:
  uint64_t position_ = 0;
};

// A box directory with one file: opens hand out new sources over the same
// bytes until `maxOpens`, then 0x4000B; `failOpen` makes open number n
// (from 1) fail with `failCode`.
class SourceDir : public i_dir {
 public:
  SourceDir(const std::vector<uint8_t>* data, ReadLog* log) : data_(data), log_(log) {}
  int maxOpens = 1000;
  int failOpen = -1;
  Common::ErrorCode failCode = 0x2030008;
  int opens = 0;
  std::vector<bool> shares;
  // Applied to every source made, with its handle number (from 1).
  std::function<void(ByteSource&, int)> configure;

  i_file* OpenI(const char16_t*, bool share) override {
    ++opens;
    shares.push_back(share);
    if (opens == failOpen) {
      SetError(Common::Error(failCode, OV_PLACE("OpenI")));
      return nullptr;
    }
    if (opens > maxOpens) {
      SetFileError(kFileDriveNotReady, OV_PLACE("OpenI"));
      return nullptr;
    }
    auto* source = new ByteSource(data_, log_, opens);
    if (configure) configure(*source, opens);
    return source;
  }
  i_file* OpenI(iterator*, bool) override { return nullptr; }
  i_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  i_dir* OpenDir(const char16_t*) override { return nullptr; }
  i_dir* OpenDir(iterator*) override { return nullptr; }
  i_dir* OpenDir(const file_identifier*) override { return nullptr; }
  i_dir* OpenDirOfFile(const char16_t*&) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int32_t CompareDir(i_dir*) override { return 0; }
  int32_t CompareIDs(const file_identifier*, const file_identifier*) override { return 0; }

 private:
  const std::vector<uint8_t>* data_;
  ReadLog* log_;
};

// Bytes that are never zero over a whole 8-byte word.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131 + seed) % 251 + 1);
  return data;
}

}  // namespace tool_test
