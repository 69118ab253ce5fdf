// File data after a stream request travels in samples on the same
// connection: a uint32 prefix (bits 0-30 the length, bit 31 on the last
// sample) and the data, one sample after another; after the last sample the
// gateway sends a uint32 final status. These streams present that framing as
// plain read and write streams. Dropping a stream before it has finished
// closes the connection, which then carries a half-done transfer.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/network_stream.h"

namespace QStorage {

// Data read from the samples that the gateway sends.
class SampledInputStream {
 public:
  virtual ~SampledInputStream() = default;
  // Fills `buffer` with `requested` bytes, fewer only when the data has
  // ended; the final status is read (and thrown when not 0) with the last
  // byte. Throws on errors.
  virtual void Read(void* buffer, uint64_t requested, uint64_t& count) = 0;
};

// Data sent to the gateway in samples.
class SampledOutputStream {
 public:
  virtual ~SampledOutputStream() = default;
  // Accepts any count: sends every sample the data completes and keeps the
  // rest (at least one byte) for the last sample.
  virtual void Write(const void* data, uint64_t count) = 0;
  // Sends the kept data as the last sample and reads the final status,
  // throwing it when not 0. Does nothing when nothing is kept.
  virtual void Finish() = 0;
};

inline constexpr uint32_t kSampleLastFlag = 0x80000000u;
inline constexpr uint32_t kSampleLengthMask = 0x7FFFFFFFu;

// An input stream whose samples may not exceed `max_sample_length`; each
// sample must arrive within `sample_timeout_ms`.
std::shared_ptr<SampledInputStream> CreateSampledInputStream(
    const std::shared_ptr<NetworkStream>& connection, uint32_t max_sample_length,
    uint64_t sample_timeout_ms);

// An output stream whose first sample carries `first_sample_size` bytes (the
// sample size when 0) and every further one `sample_size`. Switches the
// connection's I/O time-out off until a sample starts.
std::shared_ptr<SampledOutputStream> CreateSampledOutputStream(
    const std::shared_ptr<NetworkStream>& connection, uint32_t sample_size,
    uint32_t first_sample_size, uint64_t sample_timeout_ms);

}  // namespace QStorage
