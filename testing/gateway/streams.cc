// Stream requests of the storage protocol: ReadFile answers with samples of
// file data, AppendFile and ReplaceFile take the client's samples. Each
// direction ends with a last sample (bit 31 of the prefix), after which the
// gateway sends a uint32 final status.
//
// Client samples are checked strictly against the sizes announced in the
// reply: the first sample carries the first sample size, every further one
// the sample size, and only the last may be shorter (but not empty). Any
// other length is a protocol violation and ends the connection before the
// bytes are read.
#include <algorithm>
#include <functional>
#include <mutex>

#include "session.h"

namespace GatewaySim {

namespace {

enum class SampleEnd { kLast, kEnded, kViolation };

using SampleSink = std::function<void(const uint8_t* data, size_t n)>;

SampleEnd Violation(Call& call, const std::string& why) {
  call.gw.stats.CountViolation(call.conn.number(), why);
  call.note = why;
  return SampleEnd::kViolation;
}

SampleEnd ReceiveSamples(Call& call, uint32_t first_size, uint32_t size, const SampleSink& sink) {
  std::vector<uint8_t> buffer;
  for (uint64_t k = 0;; ++k) {
    uint8_t head[4];
    if (!call.conn.ReadExact(head, 4)) {
      call.note = "connection ended before the last sample";
      return SampleEnd::kEnded;
    }
    uint32_t prefix = GetU32(head);
    uint32_t length = prefix & kSampleLengthMask;
    bool last = (prefix & kLastSampleFlag) != 0;
    uint32_t expected = k == 0 ? first_size : size;
    if (length == 0) return Violation(call, "sample of length 0");
    if (length > expected) {
      return Violation(call, "sample of " + std::to_string(length) + " bytes above the announced " +
                                 std::to_string(expected));
    }
    if (!last && length != expected) {
      return Violation(call, "sample " + std::to_string(k) + " of " + std::to_string(length) +
                                 " bytes, announced " + std::to_string(expected));
    }
    if (k == 0 && call.faults.close == CloseMode::kMidSample) {
      buffer.resize(length / 2);
      call.conn.ReadExact(buffer.data(), buffer.size());
      call.note = "closed mid-sample on request";
      return SampleEnd::kEnded;
    }
    buffer.resize(length);
    if (!call.conn.ReadExact(buffer.data(), length)) {
      call.note = "connection ended inside a sample";
      return SampleEnd::kEnded;
    }
    sink(buffer.data(), length);
    if (last) return SampleEnd::kLast;
  }
}

bool SendFinalStatus(Call& call, uint32_t status) {
  if (call.faults.final_status) status = *call.faults.final_status;
  call.status = status;
  uint8_t bytes[4];
  PutU32(bytes, status);
  return call.conn.WriteAll(bytes, 4) && KeepOpenAfterReply(call);
}

bool SendStatusOnly(Call& call, uint32_t status) {
  call.status = status;
  Writer w;
  w.U32(status);
  return SendReplyBytes(call, w.bytes()) && KeepOpenAfterReply(call);
}

uint64_t Remaining(uint64_t hard, uint64_t used) {
  return hard > used ? hard - used : 0;
}

bool ReadFile(Call& call) {
  FileKey key;
  uint64_t offset = 0, size = 0;
  Reader& r = call.reader;
  if (!ReadKey(call, &key) || !r.U64(&offset) || !r.U64(&size)) return false;
  KeyFields(call, key);
  call.Field("offset", offset);
  call.Field("size", size);
  uint32_t status = 0;
  uint64_t n = 0;
  if (call.ShouldExecute(&status)) {
    if (!ValidKey(key)) {
      status = kStatusInvalidParameter;
    } else {
      std::lock_guard<std::mutex> lock(call.gw.state);
      const FileState* file = call.gw.store.Find(key);
      if (!file) {
        status = kStatusFileNotFound;
      } else if (offset >= file->size) {
        status = kStatusBeyondEnd;
      } else {
        n = std::min(size, file->size - offset);
      }
    }
  }
  if (status != kStatusOk) return SendStatusOnly(call, status);

  const FaultActions& f = call.faults;
  uint32_t sample_size = f.sample_size.value_or(call.gw.options.read_sample_size);
  sample_size = std::clamp<uint32_t>(sample_size, 1, kMaxSampleSize);
  if (f.short_read) n = std::min(n, *f.short_read);
  Writer reply;
  reply.U32(kStatusOk).U32(sample_size);
  if (!SendReplyBytes(call, reply.bytes())) return false;
  if (f.sample_delay_ms) call.gw.Sleep(f.sample_delay_ms);

  std::vector<uint8_t> data;
  uint64_t position = offset;
  uint64_t left = n;
  bool first = true;
  while (true) {
    if (left == 0) {
      // Nothing (more) to send: an empty last sample.
      uint8_t prefix[4];
      PutU32(prefix, kLastSampleFlag);
      if (!call.conn.WriteAll(prefix, 4)) return false;
      break;
    }
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(left, sample_size));
    bool last = length == left && !f.last_empty;
    if (first && f.oversize_sample) length = sample_size + 1;
    {
      std::lock_guard<std::mutex> lock(call.gw.state);
      uint64_t available = std::min<uint64_t>(length, left);
      if (!call.gw.store.Read(key, position, available, &data)) {
        call.note = "the file changed during the read";
        return false;
      }
    }
    data.resize(length);  // an oversize sample is padded with zeros
    Writer sample;
    sample.U32(length | (last ? kLastSampleFlag : 0));
    sample.bytes().insert(sample.bytes().end(), data.begin(), data.end());
    if (first && f.oversize_sample) {
      call.conn.WriteAll(sample.bytes().data(), sample.bytes().size());
      call.note = "sent an oversize sample on request";
      return false;
    }
    if (f.close == CloseMode::kMidSample) {
      call.conn.WriteAll(sample.bytes().data(), 4 + length / 2);
      call.note = "closed mid-sample on request";
      return false;
    }
    if (!call.conn.WriteAll(sample.bytes().data(), sample.bytes().size())) return false;
    position += length;
    left -= length;
    first = false;
    if (last) break;
  }
  return SendFinalStatus(call, kStatusOk);
}

bool AppendFile(Call& call) {
  FileKey key;
  uint64_t id = 0;
  if (!ReadKeyAndLock(call, &key, &id)) return false;
  Gateway& gw = call.gw;
  const uint64_t hard = gw.options.quota_data_hard;
  uint32_t status = 0;
  uint64_t start = 0, used = 0;
  if (call.ShouldExecute(&status)) {
    if (!ValidKey(key)) {
      status = kStatusInvalidParameter;
    } else {
      std::lock_guard<std::mutex> lock(gw.state);
      const FileState* file = gw.store.Find(key);
      used = gw.store.UsedBytes("");
      if (!file) {
        status = kStatusFileNotFound;
      } else if (!(status = gw.locks.Check(key, id, kLockNormal))) {
        if (used >= hard) status = kStatusDiskFull;
        start = file->size;
      }
    }
  }
  if (status != kStatusOk) return SendStatusOnly(call, status);

  const FaultActions& f = call.faults;
  uint32_t sample_size =
      std::clamp<uint32_t>(f.sample_size.value_or(gw.options.sample_size), 1, kMaxSampleSize);
  uint32_t first_size =
      std::min(f.first_sample_size.value_or(gw.options.first_sample_size), kMaxSampleSize);
  Writer reply;
  reply.U32(kStatusOk)
      .U32(sample_size)
      .U32(first_size)
      .U64(f.start_offset.value_or(start))
      .U64(Remaining(hard, used));
  call.Field("startOffset", f.start_offset.value_or(start));
  if (!SendReplyBytes(call, reply.bytes())) return false;

  bool full = false, failed = false;
  uint64_t received = 0;
  SampleEnd end = ReceiveSamples(call, first_size ? first_size : sample_size, sample_size,
                                 [&](const uint8_t* data, size_t n) {
                                   received += n;
                                   std::lock_guard<std::mutex> lock(gw.state);
                                   if (full || gw.store.UsedBytes("") + n > hard) {
                                     full = true;
                                   } else if (!gw.store.Append(key, data, n)) {
                                     failed = true;
                                   }
                                 });
  {
    std::lock_guard<std::mutex> lock(gw.state);
    gw.store.Persist(key);
  }
  call.Field("received", received);
  if (end != SampleEnd::kLast) return false;
  if (f.sample_delay_ms) gw.Sleep(f.sample_delay_ms);
  return SendFinalStatus(call, full ? kStatusDiskFull : failed ? kStatusStoreFailure : kStatusOk);
}

bool ReplaceFile(Call& call) {
  FileKey key;
  uint64_t id = 0;
  if (!ReadKeyAndLock(call, &key, &id)) return false;
  Gateway& gw = call.gw;
  const uint64_t hard = gw.options.quota_data_hard;
  uint32_t status = 0;
  uint64_t others = 0;  // bytes of all other files
  std::unique_ptr<ReplaceStaging> staging;
  if (call.ShouldExecute(&status)) {
    if (!ValidKey(key)) {
      status = kStatusInvalidParameter;
    } else {
      std::lock_guard<std::mutex> lock(gw.state);
      const FileState* file = gw.store.Find(key);
      others = gw.store.UsedBytes("") - (file ? file->size : 0);
      if (!(status = gw.locks.Check(key, id, kLockNormal))) {
        if (others >= hard || (!file && gw.store.FileCount("") >= gw.options.quota_inode_hard)) {
          status = kStatusDiskFull;
        } else if (!(staging = gw.store.BeginReplace())) {
          status = kStatusStoreFailure;
        }
      }
    }
  }
  if (status != kStatusOk) return SendStatusOnly(call, status);

  const FaultActions& f = call.faults;
  uint32_t sample_size =
      std::clamp<uint32_t>(f.sample_size.value_or(gw.options.sample_size), 1, kMaxSampleSize);
  Writer reply;
  reply.U32(kStatusOk).U32(sample_size).U64(Remaining(hard, others));
  if (!SendReplyBytes(call, reply.bytes())) return false;

  bool full = false, failed = false;
  SampleEnd end =
      ReceiveSamples(call, sample_size, sample_size, [&](const uint8_t* data, size_t n) {
        if (full || others + staging->size() + n > hard) {
          full = true;
        } else if (!staging->Write(data, n)) {
          failed = true;
        }
      });
  call.Field("received", staging->size());
  // A stream that did not reach its last sample leaves the file as it was.
  if (end != SampleEnd::kLast) return false;
  if (!full && !failed) {
    std::lock_guard<std::mutex> lock(gw.state);
    failed = !gw.store.CommitReplace(key, std::move(staging));
  }
  if (f.sample_delay_ms) gw.Sleep(f.sample_delay_ms);
  return SendFinalStatus(call, full ? kStatusDiskFull : failed ? kStatusStoreFailure : kStatusOk);
}

}  // namespace

bool HandleStreamRequest(Call& call) {
  switch (call.method) {
    case Method::kReadFile:
      return ReadFile(call);
    case Method::kAppendFile:
      return AppendFile(call);
    case Method::kReplaceFile:
      return ReplaceFile(call);
    default:
      return false;
  }
}

}  // namespace GatewaySim
