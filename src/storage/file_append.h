// A remote storage file that can be read and extended at its end: the file
// every uploaded chunk goes through.
//
// Data goes to the gateway through one open output stream (an AppendFile
// stream, or a ReplaceFile stream for a file created by this open, whose
// content is replaced), written in samples. Until the gateway confirms data
// (the flush offset) the written bytes are kept in an append retry buffer,
// so that after a failure worth a retry a new stream can be opened, the
// gateway's size compared with what was sent, and the missing bytes sent
// again. With a retry buffer size of 0 nothing is kept and every output
// failure is final. The output is committed when the buffer is full, at
// Flush, and after a flush period without writes; that periodic commit runs
// on a thread of its own, and its failure is reported by the next Write or
// Flush like any other output failure. The file also collects
// ranges to be made sparse, applied at Flush, and can exchange its content
// with another storage file (Swap).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "storage/file_read.h"
#include "storage/sampled_stream.h"
#include "storage/task_holder.h"

namespace QStorage::File {

// Phases of a content exchange between two storage files.
inline constexpr uint32_t kSwapPhaseTarget = 0x1234;     // asked of the target
inline constexpr uint32_t kSwapPhaseInitiator = 0x1235;  // the target's answer
// A full retry buffer above twice this size ends on a multiple of it.
inline constexpr uint64_t kAppendAlignment = 0x3c000;

class ReadAppendFile : public ReadOnlyFile {
 public:
  // `create`: the file is created by this open and its content replaced;
  // a missing file is accepted and its size counts as 0.
  ReadAppendFile(const DirEssence& dir, const Settings& settings, std::string name,
                 std::string suffix, bool create);
  // Stops the periodic flush and drops an unfinished stream without
  // finishing it; the lock is released by the base.
  ~ReadAppendFile() override;

  // Reads through the bytes not yet confirmed by the gateway.
  void Read(void* buffer, uint64_t position, uint64_t size, uint64_t& count,
            bool sequential) override;
  uint32_t LockShared() override;
  void Unlock() override;
  uint64_t CurrentSize() override;
  // Takes an exclusive lock; returns the previous level.
  uint32_t LockExclusive();

  // Appends at the end of the file; `written` counts the bytes taken, also
  // when it throws. Once an output failure is final it is thrown by every
  // later Write and Flush.
  void Write(const void* data, uint64_t size, uint64_t& written);
  // Makes the gateway hold every byte written, then applies the sparse ranges.
  void Flush();
  // Records [start, end) to be made sparse at the next Flush.
  void AddSparseRange(uint64_t start, uint64_t end);

  // One step of a content exchange with another storage file: the target
  // gets kSwapPhaseTarget with an empty message and replies with
  // kSwapPhaseInitiator and its lock id, name and suffix; the initiator then
  // asks the gateway to swap the two files.
  using SwapReply = std::function<void(uint32_t phase, const std::vector<uint8_t>& message)>;
  void Swap(uint32_t phase, const std::vector<uint8_t>& message, const SwapReply& reply);

 private:
  Common::Error FinishOutput();
  Common::Error UpdateOutputStatus(const Common::Error& error);
  Common::Error WriteToStream(const uint8_t* data, uint64_t n);
  Common::Error AppendToStream(const uint8_t* data, uint64_t n);
  bool TrySyncWithServer();
  [[noreturn]] void FailOutput(Common::Error error);
  void PeriodicFlush(uint32_t generation);
  void ScheduleFlush(uint32_t generation, int64_t delay_ms);
  void ApplySparse();

  std::vector<uint64_t> sparseRanges;  // (start, end) pairs in the order recorded
  TaskHolder flushTimer;
  Mutex mutex;  // guards the fields below and the output stream
  bool created;
  uint64_t flushOffset = 0;     // the size up to which the gateway confirmed the data
  std::vector<uint8_t> buffer;  // the bytes from flushOffset on not yet confirmed
  uint32_t flushGeneration = 0;
  std::shared_ptr<SampledOutputStream> output;
  int64_t lastWrite = 0;  // monotonic ms of the last write to the stream
  int64_t lastFlush = 0;  // monotonic ms of the last finish of the output
  Common::Error outputError;
  uint32_t retries = 0;
};

}  // namespace QStorage::File
