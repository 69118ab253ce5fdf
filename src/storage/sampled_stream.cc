// The sample framing of file data: the input stream that reads the
// gateway's samples and the output stream that cuts the caller's data into
// samples.
#include "storage/sampled_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "storage/protocol_error.h"
#include "storage/serialize.h"
#include "storage/storage_trace.h"

namespace QStorage {
namespace {

Common::Error SampleTimeoutError(const Common::ErrorPlace& place) {
  return Common::Error(kErrNetworkTimeout, "Network timeout.", place);
}

// Joins the samples into one run of bytes. position_ and sample_end_ both count data bytes from
// the start of the transfer, so their difference is what is left of the current sample. With
// samples of 100 and 50 bytes, Read of 120 takes 100, starts the second sample (sample_end_ 150)
// and takes 20; a further Read of 50 takes the last 30, reads the final status and returns count
// 30.
class MultiSampleInputStream : public SampledInputStream {
 public:
  MultiSampleInputStream(std::shared_ptr<NetworkStream> connection, uint32_t max_sample_length,
                         uint64_t sample_timeout_ms)
      : connection_(std::move(connection)),
        max_sample_length_(max_sample_length),
        sample_timeout_ms_(sample_timeout_ms) {}

  ~MultiSampleInputStream() override {
    // finished_ is also set when the final status reports an error: the transfer has then been
    // consumed to its end and the connection is left open.
    if (!finished_) connection_->Shutdown();
  }

  void Read(void* buffer, uint64_t requested, uint64_t& count) override {
    count = 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (requested > 0) {
      // Both are 0 at first, so the first Read of at least one byte starts the first sample. A
      // Read of 0 bytes touches nothing.
      if (position_ == sample_end_) {
        if (last_) {
          connection_->SetTimeout(0, Common::Error());
          return;
        }
        StartSample();
      }
      uint64_t n = std::min(sample_end_ - position_, requested);
      // n is 0 when the last sample is empty. No data is read then, and the final status follows
      // below.
      if (n > 0) connection_->Read(out, n);
      position_ += n;
      out += n;
      count += n;
      requested -= n;
      // Done as soon as the last byte is consumed, not on the next Read. A caller that asks for
      // exactly the size of the data and then drops the stream has thus finished it, and the
      // destructor does not close the connection.
      if (position_ == sample_end_ && last_) ReadFinalStatus();
    }
  }

 private:
  void StartSample() {
    // Set before the prefix is read, so the wait for a new sample counts as part of that sample's
    // time.
    connection_->SetTimeout(sample_timeout_ms_, SampleTimeoutError(OV_PLACE("Read")));
    uint32_t prefix = 0;
    *connection_ >> prefix;
    // The prefix holds both values: 0x80000064 announces a last sample of 100 bytes, 0x00000064
    // one of 100 bytes with more to follow.
    last_ = (prefix & kSampleLastFlag) != 0;
    uint32_t length = prefix & kSampleLengthMask;
    if (length > max_sample_length_)
      ThrowProtocolViolation(*connection_, "Invalid sample length", OV_PLACE("Read"));
    // Only the last sample may be empty; a run of empty samples carries
    // nothing and would only keep the reader busy.
    if (length == 0 && !last_) {
      connection_->Shutdown();
      throw Common::Error(kErrSampleSize, "Chunk size is zero.", OV_PLACE("Read"));
    }
    STORAGE_TRACE("Read", "Started %s input sample of size %u", last_ ? "last" : "new", length);
    // Moved only after the length has passed both checks, so sample_end_ never covers a refused
    // sample.
    sample_end_ += length;
  }

  void ReadFinalStatus() {
    uint32_t status = 0;
    *connection_ >> status;
    STORAGE_TRACE("Read", "Input streaming finished");
    // Set before the status is examined: whatever it says, no bytes of this transfer remain on the
    // connection.
    finished_ = true;
    connection_->SetTimeout(0, Common::Error());
    Common::Error error = StatusToError(status, OV_PLACE("Read"));
    if (error) throw error;
  }

  std::shared_ptr<NetworkStream> connection_;
  uint64_t position_ = 0;    // data bytes consumed so far
  uint64_t sample_end_ = 0;  // position at which the current sample ends
  bool last_ = false;        // the current sample is the last
  uint32_t max_sample_length_;
  uint64_t sample_timeout_ms_;
  bool finished_ = false;  // the final status has been read
};

// Frames samples on the connection: a prefix, then the sample's data.
class SampleWriter {
 public:
  SampleWriter(std::shared_ptr<NetworkStream> connection, uint64_t sample_timeout_ms)
      : connection_(std::move(connection)), sample_timeout_ms_(sample_timeout_ms) {}

  // Announces a sample of `length` bytes.
  void Start(uint32_t length, bool last) {
    // Both are 0 before the first sample and equal once a sample is complete, so the test fails
    // only in the middle of a sample. Starting there would put a prefix where the gateway expects
    // data.
    if (sent_ != length_)
      throw Common::Error(kErrProtocolViolation, "Previous sample is not finished.",
                          OV_PLACE("Start"));
    if (length == 0) throw Common::Error(kErrSampleSize, "Chunk size is zero.", OV_PLACE("Start"));
    if (finished_)
      throw Common::Error(kErrProtocolViolation, "Attempt to submit new sample after finish.",
                          OV_PLACE("Start"));
    // Only noted here. Write sends the prefix with the first data, so the sample's time-out
    // doesn't run before there is something to send.
    length_ = length;
    sent_ = 0;
    last_ = last;
  }

  // Sends data of the started sample; data beyond a non-last sample opens a
  // further sample of the same length.
  void Write(const uint8_t* data, uint64_t count) {
    if (finished_)
      throw Common::Error(kErrProtocolViolation, "Attempt to submit new sample after finish.",
                          OV_PLACE("Write"));
    if (length_ == 0)
      throw Common::Error(kErrProtocolViolation, "Sample is not started", OV_PLACE("Write"));
    // Checked before anything is sent. A last sample can't be continued by another one, so it must
    // hold all of the data.
    if (last_ && sent_ + count > length_)
      throw Common::Error(kErrSampleSize, "Chunk size too big.", OV_PLACE("Write"));
    while (count > 0) {
      // 0 means a sample just started, length_ a full one that is followed by another of the same
      // length. Both need a prefix of their own and a new time-out.
      if (sent_ == 0 || sent_ == length_) {
        STORAGE_TRACE("Write", "Starting %s output sample of size %u", last_ ? "last" : "new",
                      length_);
        sent_ = 0;
        connection_->SetTimeout(sample_timeout_ms_, SampleTimeoutError(OV_PLACE("Write")));
        uint8_t prefix[4];
        // A last sample of 100 bytes gives 0x80000064, sent as the bytes 64 00 00 80.
        Common::StoreLe32(prefix, length_ | (last_ ? kSampleLastFlag : 0));
        connection_->Write(prefix, sizeof(prefix));
      }
      uint64_t n = std::min<uint64_t>(length_ - sent_, count);
      connection_->Write(data, n);
      sent_ += static_cast<uint32_t>(n);
      data += n;
      count -= n;
    }
  }

  NetworkStream& connection() { return *connection_; }
  uint32_t sent() const { return sent_; }
  uint32_t length() const { return length_; }
  bool last() const { return last_; }
  bool finished() const { return finished_; }
  void set_finished() { finished_ = true; }

 private:
  std::shared_ptr<NetworkStream> connection_;
  uint32_t sent_ = 0;    // bytes sent of the current sample
  uint32_t length_ = 0;  // length of the current sample
  bool last_ = false;
  bool finished_ = false;
  uint64_t sample_timeout_ms_;
};

// The prefix that marks the last sample goes out ahead of its data, so a sample is sent only once
// data beyond it has arrived. With a first sample of 40 and a sample size of 100, Write of 40
// bytes is just kept; Write of 90 more sends the 40 and keeps the 90 (boundary_ is now 140), and
// Finish sends those 90 as the last sample.
class MultiSampleOutput : public SampledOutputStream {
 public:
  MultiSampleOutput(std::shared_ptr<NetworkStream> connection, uint32_t sample_size,
                    uint32_t first_sample_size, uint64_t sample_timeout_ms)
      : writer_(std::move(connection), sample_timeout_ms),
        boundary_(first_sample_size ? first_sample_size : sample_size),
        sample_size_(sample_size) {
    writer_.connection().SetTimeout(0, Common::Error());
  }

  ~MultiSampleOutput() override {
    // This includes a stream to which nothing was written, since Finish sends nothing then and
    // leaves it unfinished.
    if (!writer_.finished()) writer_.connection().Shutdown();
  }

  void Write(const void* data, uint64_t count) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (count == 0) return;
    // Data that exactly reaches the boundary is kept too, as it may turn out to be the last
    // sample.
    if (committed_ + pending_.size() + count <= boundary_) {
      pending_.insert(pending_.end(), bytes, bytes + count);
      return;
    }
    for (;;) {
      const uint64_t sample = boundary_ - committed_;
      writer_.Start(static_cast<uint32_t>(sample), false);
      if (!pending_.empty()) writer_.Write(pending_.data(), pending_.size());
      // More than this is left in count, because the data passes the boundary. The sample is
      // therefore filled exactly, as the next Start requires, and at least one byte stays for
      // later.
      const uint64_t taken = sample - pending_.size();
      writer_.Write(bytes, taken);
      committed_ = boundary_;
      boundary_ += sample_size_;
      pending_.clear();
      bytes += taken;
      count -= taken;
      if (count == 0) return;
      if (committed_ + count <= boundary_) {
        pending_.assign(bytes, bytes + count);
        return;
      }
    }
  }

  void Finish() override {
    // Also makes a second call harmless: pending_ is cleared below before the status is read, even
    // if that status is then thrown.
    if (pending_.empty()) return;
    writer_.Start(static_cast<uint32_t>(pending_.size()), true);
    writer_.Write(pending_.data(), pending_.size());
    pending_.clear();
    if (writer_.finished())
      throw Common::Error(kErrProtocolViolation, "Already finished.", OV_PLACE("Finish"));
    if (writer_.sent() != writer_.length())
      throw Common::Error(kErrProtocolViolation, "Incomplete sample upload.", OV_PLACE("Finish"));
    if (!writer_.last())
      throw Common::Error(kErrProtocolViolation, "Previous sample is not marked as last one.",
                          OV_PLACE("Finish"));
    uint32_t status = 0;
    writer_.connection() >> status;
    Common::Error error = StatusToError(status, OV_PLACE("Finish"));
    STORAGE_TRACE("Finish", "Output streaming finished");
    // Set before a bad status is thrown, so the destructor leaves the connection open: the
    // exchange itself is complete.
    writer_.set_finished();
    writer_.connection().SetTimeout(0, Common::Error());
    if (error) throw error;
  }

 private:
  SampleWriter writer_;
  uint64_t committed_ = 0;  // data bytes handed to samples so far
  uint64_t boundary_;       // position at which the next sample to send ends
  uint32_t sample_size_;
  std::vector<uint8_t> pending_;  // written but not yet sent
};

}  // namespace

std::shared_ptr<SampledInputStream> CreateSampledInputStream(
    const std::shared_ptr<NetworkStream>& connection, uint32_t max_sample_length,
    uint64_t sample_timeout_ms) {
  return std::make_shared<MultiSampleInputStream>(connection, max_sample_length, sample_timeout_ms);
}

std::shared_ptr<SampledOutputStream> CreateSampledOutputStream(
    const std::shared_ptr<NetworkStream>& connection, uint32_t sample_size,
    uint32_t first_sample_size, uint64_t sample_timeout_ms) {
  return std::make_shared<MultiSampleOutput>(connection, sample_size, first_sample_size,
                                             sample_timeout_ms);
}

}  // namespace QStorage
