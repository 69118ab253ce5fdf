// The three stream requests: append, replace and read a file's data in
// samples after the reply.
#include <utility>

#include "storage/fes_requests.h"
#include "storage/protocol_error.h"
#include "storage/storage_trace.h"

namespace QStorage::FesClient {
namespace {

using ull = unsigned long long;

// A sample size from a reply: 0 (where not allowed) or one above the cap
// would make the stream useless or make it buffer without bound, and the
// connection then carries a transfer that nobody will finish.
uint32_t CheckSampleSize(NetworkStream& stream, uint32_t size, bool zero_allowed,
                         const Common::ErrorPlace& place) {
  // A size equal to the cap passes. A zero passes only where the caller allows it, and the cap
  // holds in both cases.
  if ((size == 0 && !zero_allowed) || size > kMaxSampleSize) {
    // The close comes before the throw, so the error cannot leave the connection open with its
    // transfer still pending.
    stream.Shutdown();
    // A zero gets this far only when it was not allowed, so the size alone picks the text: any
    // other value here is above the cap.
    throw Common::Error(kErrSampleSize, size == 0 ? "Chunk size is zero." : "Chunk size too big.",
                        place);
  }
  return size;
}

}  // namespace

// The handler and the sample time-out are not sent to the gateway. They wait here until
// ProcessReply, which gives the time-out to the stream and the stream to the handler.
AppendFileRequest::AppendFileRequest(std::string name, std::string suffix, uint64_t lock,
                                     Handler handler, uint64_t sample_timeout_ms)
    : StreamRequest(kMethodAppendFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock),
      handler_(std::move(handler)),
      sample_timeout_ms_(sample_timeout_ms) {}

std::shared_ptr<AppendFileRequest> AppendFileRequest::Create(std::string name, std::string suffix,
                                                             uint64_t lock, Handler handler,
                                                             uint64_t sample_timeout_ms) {
  return std::make_shared<AppendFileRequest>(std::move(name), std::move(suffix), lock,
                                             std::move(handler), sample_timeout_ms);
}

void AppendFileRequest::FillBody(Buffer& buffer) {
  // The order of the insertions is part of the protocol and must not change on this side alone.
  buffer << name_ << suffix_ << lock_;
  // The casts match the 64-bit arguments to the "ll" formats, since uint64_t may be a plain
  // unsigned long on the platform.
  STORAGE_TRACE("FillBody", "%p SEND AppendFile(name='%s', suffix='%s', lock=0x%llx)", this,
                name_.c_str(), suffix_.c_str(), ull(lock_));
}

// Reads the fixed fields that open the reply, checks the sizes, and hands the same connection on
// to an output stream through which the file's data then goes. The fields must be read completely
// first, as whatever is left unread would be taken for part of what follows.
void AppendFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sample_size = 0, first_sample_size = 0;
  AppendFileReply reply;
  *connection >> sample_size >> first_sample_size >> reply.startOffset >> reply.quota;
  // The regular size must be above zero, while the first sample may be empty: sizes 1 and 0 pass
  // both checks, 0 and 1 fail at this one.
  CheckSampleSize(*connection, sample_size, false, OV_PLACE("ProcessReply"));
  CheckSampleSize(*connection, first_sample_size, true, OV_PLACE("ProcessReply"));
  // Built only after both checks, because the stream works with these sizes as given.
  reply.stream =
      CreateSampledOutputStream(connection, sample_size, first_sample_size, sample_timeout_ms_);
  STORAGE_TRACE("ProcessReply",
                "%p RECV AppendFile(sampleSize=%u, firstSampleSize=%u, startOffset=%llu, "
                "quota=%llu)",
                this, sample_size, first_sample_size, ull(reply.startOffset), ull(reply.quota));
  // Called last, with the reply complete. If a read or a check above throws, the handler is not
  // called from here.
  handler_(reply);
}

ReplaceFileRequest::ReplaceFileRequest(std::string name, std::string suffix, uint64_t lock,
                                       Handler handler, uint64_t sample_timeout_ms)
    : StreamRequest(kMethodReplaceFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      lock_(lock),
      handler_(std::move(handler)),
      sample_timeout_ms_(sample_timeout_ms) {}

std::shared_ptr<ReplaceFileRequest> ReplaceFileRequest::Create(std::string name, std::string suffix,
                                                               uint64_t lock, Handler handler,
                                                               uint64_t sample_timeout_ms) {
  return std::make_shared<ReplaceFileRequest>(std::move(name), std::move(suffix), lock,
                                              std::move(handler), sample_timeout_ms);
}

void ReplaceFileRequest::FillBody(Buffer& buffer) {
  // The body has the same fields as that of AppendFile; the method code given to the base class
  // tells the two requests apart.
  buffer << name_ << suffix_ << lock_;
  STORAGE_TRACE("FillBody", "%p SEND ReplaceFile(name='%s', suffix='%s', lock=0x%llx)", this,
                name_.c_str(), suffix_.c_str(), ull(lock_));
}

// Unlike an append, the reply has no start offset and no separate first sample size, just the
// sample size and the quota.
void ReplaceFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sample_size = 0;
  ReplaceFileReply reply;
  *connection >> sample_size >> reply.quota;
  CheckSampleSize(*connection, sample_size, false, OV_PLACE("ProcessReply"));
  // The one size serves for both parameters: a reply of 1000 makes the first sample 1000 bytes as
  // well as the later ones.
  reply.stream =
      CreateSampledOutputStream(connection, sample_size, sample_size, sample_timeout_ms_);
  STORAGE_TRACE("ProcessReply", "%p RECV ReplaceFile(sampleSize=%u, quota=%llu)", this, sample_size,
                ull(reply.quota));
  handler_(reply);
}

// Takes a range of the file where the two writing requests take a lock.
ReadFileRequest::ReadFileRequest(std::string name, std::string suffix, uint64_t offset,
                                 uint64_t size, Handler handler, uint64_t sample_timeout_ms)
    : StreamRequest(kMethodReadFile),
      name_(std::move(name)),
      suffix_(std::move(suffix)),
      offset_(offset),
      size_(size),
      handler_(std::move(handler)),
      sample_timeout_ms_(sample_timeout_ms) {}

std::shared_ptr<ReadFileRequest> ReadFileRequest::Create(std::string name, std::string suffix,
                                                         uint64_t offset, uint64_t size,
                                                         Handler handler,
                                                         uint64_t sample_timeout_ms) {
  return std::make_shared<ReadFileRequest>(std::move(name), std::move(suffix), offset, size,
                                           std::move(handler), sample_timeout_ms);
}

void ReadFileRequest::FillBody(Buffer& buffer) {
  // The range is only sent. ProcessReply does not pass the size to the input stream, so a caller
  // that must know how much to expect has to keep it.
  buffer << name_ << suffix_ << offset_ << size_;
  STORAGE_TRACE("FillBody", "%p SEND ReadFile(name='%s', suffix='%s', offset=%llu, size=%llu)",
                this, name_.c_str(), suffix_.c_str(), ull(offset_), ull(size_));
}

void ReadFileRequest::ProcessReply(const std::shared_ptr<NetworkStream>& connection) {
  uint32_t sample_size = 0;
  *connection >> sample_size;
  // Zero is refused here too, before a stream is made that could never fill a sample.
  CheckSampleSize(*connection, sample_size, false, OV_PLACE("ProcessReply"));
  std::shared_ptr<SampledInputStream> stream =
      CreateSampledInputStream(connection, sample_size, sample_timeout_ms_);
  STORAGE_TRACE("ProcessReply", "%p RECV ReadFile(sampleSize=%u)", this, sample_size);
  // The handler gets the bare stream, as this reply brings no quota or offset to go with it.
  handler_(stream);
}

}  // namespace QStorage::FesClient
