// Writers and readers of the storage protocol's values.
#include "storage/serialize.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "file/file_error.h"
#include "storage/protocol_error.h"
#include "storage/server_error.h"

namespace QStorage {
namespace {

using Appender = Common::ByteAppender<Buffer>;

// One little-endian integer read whole from the connection.
template <typename T>
T ReadLe(NetworkStream& stream) {
  uint8_t bytes[sizeof(T)] = {};
  stream.Read(bytes, sizeof(T));
  // The cursor assembles the value from single bytes, so the result doesn't depend on the byte
  // order of the machine.
  Common::ByteCursor in(bytes, sizeof bytes);
  if constexpr (sizeof(T) == 1) {
    return in.U8();
  } else if constexpr (sizeof(T) == 2) {
    return in.Le16();
  } else if constexpr (sizeof(T) == 4) {
    return in.Le32();
  } else {
    return in.Le64();
  }
}

// Strings and byte strings share this form: the length as four bytes, then the bytes with no
// terminator or padding. "abc" becomes 03 00 00 00 61 62 63; an empty value is just four zero
// bytes.
void AppendCounted(Buffer& buffer, const void* data, size_t size) {
  Appender put(&buffer);
  put.Le32(static_cast<uint32_t>(size));
  put.Raw(data, size);
}

// Reads a count and checks it against `cap` before anything is allocated.
uint32_t ReadCount(NetworkStream& stream, uint32_t cap, const char* message) {
  uint32_t count = ReadLe<uint32_t>(stream);
  // A count equal to the cap is accepted. ThrowProtocolViolation doesn't return, so a larger one
  // never reaches the caller.
  if (count > cap) ThrowProtocolViolation(stream, message, OV_PLACE("operator>>"));
  return count;
}

// Reads `count` bytes of a string body into a new vector.
template <typename Container>
void ReadBytes(NetworkStream& stream, uint32_t count, Container& out) {
  // Read into a local container and swapped in at the end, so a failed read leaves `out` as it
  // was.
  Container bytes(count, 0);
  if (count > 0) stream.Read(bytes.data(), count);
  out.swap(bytes);
}

}  // namespace

bool operator==(const FileInfoData& a, const FileInfoData& b) {
  return a.lastChangeTime == b.lastChangeTime && a.logicalSize == b.logicalSize &&
         a.physicalSize == b.physicalSize;
}

// Number n becomes bit n % 8 of byte n / 8, and the largest number sets the length. {1, 10} needs
// 10 / 8 + 1 = 2 bytes: 02 04. An empty list still gives one zero byte, and duplicates set the
// same bit.
std::vector<uint8_t> EncodeCapabilities(const std::vector<uint32_t>& numbers) {
  uint32_t largest = 0;
  for (uint32_t n : numbers) largest = std::max(largest, n);
  std::vector<uint8_t> bytes(static_cast<size_t>(largest) / 8 + 1, 0);
  for (uint32_t n : numbers) bytes[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  return bytes;
}

// The reverse of EncodeCapabilities: 02 04 gives 1 and 0 + 8 + 2 = 10. The numbers come out
// ascending and without duplicates, whatever order they were encoded in; zero bytes add nothing.
std::vector<uint32_t> DecodeCapabilities(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> numbers;
  for (size_t i = 0; i < bytes.size(); ++i)
    for (uint32_t bit = 0; bit < 8; ++bit)
      if (bytes[i] & (1u << bit)) numbers.push_back(static_cast<uint32_t>(i * 8 + bit));
  return numbers;
}

Buffer& operator<<(Buffer& buffer, uint8_t value) {
  buffer.push_back(value);
  return buffer;
}

// The type of the argument decides the width on the wire, here four bytes against eight for
// uint64_t. Changing a field's type in a request therefore changes the message.
Buffer& operator<<(Buffer& buffer, uint32_t value) {
  Appender(&buffer).Le32(value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, uint64_t value) {
  Appender(&buffer).Le64(value);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const std::string& value) {
  // A zero byte would make the gateway and every C-string consumer see
  // another, shorter name than the one the caller meant.
  if (value.find('\0') != std::string::npos)
    throw Common::Error::WithParams(
        kFileInvalidUsage, Common::MessageText(u"Invalid usage."), OV_PLACE("operator<<"),
        {Common::ErrorParam::Narrow("reason", "name holds a zero byte")});
  // Reached only after the check, so a refused name adds nothing to the buffer.
  AppendCounted(buffer, value.data(), value.size());
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const ByteString& value) {
  AppendCounted(buffer, value.bytes.data(), value.bytes.size());
  return buffer;
}

// Travels as a byte string, with the length of the bitmap in front. An empty set is sent as 01 00
// 00 00 00, not as an empty string.
Buffer& operator<<(Buffer& buffer, const CapabilitySet& value) {
  return buffer << ByteString{EncodeCapabilities(value.numbers)};
}

// The count is in elements, not bytes: two values take 4 + 2 * 4 = 12 bytes, or 20 in the uint64_t
// form below.
Buffer& operator<<(Buffer& buffer, const std::vector<uint32_t>& value) {
  Appender put(&buffer);
  put.Le32(static_cast<uint32_t>(value.size()));
  for (uint32_t v : value) put.Le32(v);
  return buffer;
}

Buffer& operator<<(Buffer& buffer, const std::vector<uint64_t>& value) {
  Appender put(&buffer);
  put.Le32(static_cast<uint32_t>(value.size()));
  for (uint64_t v : value) put.Le64(v);
  return buffer;
}

NetworkStream& operator>>(NetworkStream& stream, uint8_t& value) {
  value = ReadLe<uint8_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint16_t& value) {
  value = ReadLe<uint16_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint32_t& value) {
  value = ReadLe<uint32_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, uint64_t& value) {
  value = ReadLe<uint64_t>(stream);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, std::string& value) {
  uint32_t count = ReadCount(stream, kMaxWireString, "String too long.");
  ReadBytes(stream, count, value);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, ByteString& value) {
  uint32_t count = ReadCount(stream, kMaxWireByteString, "Byte string too long.");
  ReadBytes(stream, count, value.bytes);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, CapabilitySet& value) {
  ByteString bytes;
  stream >> bytes;
  // Assigned after the whole byte string has arrived, so a failed read keeps the old set.
  value.numbers = DecodeCapabilities(bytes.bytes);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, std::vector<uint32_t>& value) {
  uint32_t count = ReadCount(stream, kMaxWireListCount, "List too long.");
  std::vector<uint32_t> list;
  // Grow with the data that actually arrives, not with the announced count.
  list.reserve(std::min<uint32_t>(count, 4096));
  for (uint32_t i = 0; i < count; ++i) list.push_back(ReadLe<uint32_t>(stream));
  value.swap(list);
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, FileInfoData& value) {
  // Three 64-bit values, fetched with a single Read and decoded in wire order.
  uint8_t bytes[24];
  stream.Read(bytes, sizeof(bytes));
  Common::ByteCursor in(bytes, sizeof bytes);
  // Integer division drops the remainder: 1999 on the wire becomes 1.
  value.lastChangeTime = in.Le64() / 1000;
  value.logicalSize = in.Le64();
  value.physicalSize = in.Le64();
  return stream;
}

NetworkStream& operator>>(NetworkStream& stream, FileInfoMap& value) {
  uint32_t count = ReadCount(stream, kMaxWireMapCount, "Map too large.");
  // Filled aside and swapped in when complete, so an error in any entry leaves the caller's map
  // untouched.
  FileInfoMap map;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    FileInfoData info;
    stream >> name >> info;
    if (name.find('\0') != std::string::npos)
      ThrowProtocolViolation(stream, "Name with a zero byte in map.", OV_PLACE("operator>>"));
    // emplace keeps the existing entry and reports false for a repeated name. The reply is refused
    // then, as neither entry can be preferred.
    if (!map.emplace(std::move(name), info).second)
      ThrowProtocolViolation(stream, "Duplicate keys found in map.", OV_PLACE("operator>>"));
  }
  value.swap(map);
  return stream;
}

// Reply headers and the final status of samples both pass through here, so callers compare against
// converted codes, not the raw numbers of the wire. An empty error means success.
Common::Error StatusToError(uint32_t status, const Common::ErrorPlace& place) {
  if (status == 0) return Common::Error();
  return ConvertServerError(Common::Error(status, place));
}

void ReadShortReplyHeader(NetworkStream& stream, Common::Error& error, uint64_t& invoke_id) {
  uint32_t status = ReadLe<uint32_t>(stream);
  error = StatusToError(status, OV_PLACE("operator>>"));
  // Read for a failure status too, since the id follows the status either way. The error is handed
  // back, not thrown, so that the caller can check the id first.
  invoke_id = ReadLe<uint64_t>(stream);
}

void ReadStreamReplyHeader(NetworkStream& stream, Common::Error& error) {
  uint32_t status = ReadLe<uint32_t>(stream);
  error = StatusToError(status, OV_PLACE("operator>>"));
}

void ThrowProtocolViolation(NetworkStream& stream, const char* message,
                            const Common::ErrorPlace& place) {
  // After a malformed value the start of the next one is unknown, so the connection must not carry
  // another exchange. Closing it first ensures this however the error is handled.
  stream.Shutdown();
  throw Common::Error(kErrProtocolViolation, message, place);
}

}  // namespace QStorage
