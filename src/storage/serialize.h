// The byte encoding of the storage protocol's values, in one place.
//
// Integers are little-endian and unaligned, with no padding anywhere. A
// string or byte string is a uint32 byte count and the bytes (no
// terminator); a list is a uint32 count and the elements; a file-info record
// is three uint64 (last-change time, logical size, physical size); a
// capability set is a byte string whose bit (k mod 8) of byte (k div 8) names
// capability k. Writers append to a byte vector and return it, so a body is
// written as one chain in field order. Readers take the connection and read
// field by field with exact reads; every count read from the network is
// checked against a cap before anything is allocated, and a violation shuts
// the connection down and throws 0x2030002 (kErrProtocolViolation).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/network_stream.h"

namespace QStorage {

using Buffer = std::vector<uint8_t>;

// Caps on what a reply may announce. Names are UTF-8 path components with
// a prefix; a listing of a large account stays far below the map cap.
inline constexpr uint32_t kMaxWireString = 64 * 1024;
inline constexpr uint32_t kMaxWireByteString = 64 * 1024;
inline constexpr uint32_t kMaxWireListCount = 16 * 1024 * 1024;
inline constexpr uint32_t kMaxWireMapCount = 16 * 1024 * 1024;
// The largest sample a reply may ask for; the output stream buffers up to
// one sample of data.
inline constexpr uint32_t kMaxSampleSize = 64 * 1024 * 1024;

// A byte string on the wire (the capability set, the redirect address).
struct ByteString {
  std::vector<uint8_t> bytes;
};

// Capability numbers, sent and received as the bit set of a byte string.
struct CapabilitySet {
  std::vector<uint32_t> numbers;  // ascending when read
};

// The record made of a file-info record.
struct FileInfoData {
  uint64_t lastChangeTime = 0;  // the wire value divided by 1000
  uint64_t logicalSize = 0;
  uint64_t physicalSize = 0;
};
bool operator==(const FileInfoData& a, const FileInfoData& b);

using FileInfoMap = std::map<std::string, FileInfoData>;

// Capability numbers as the bytes of the set: floor(max / 8) + 1 bytes, one
// zero byte for an empty list.
std::vector<uint8_t> EncodeCapabilities(const std::vector<uint32_t>& numbers);
// The numbers of the set bits, ascending.
std::vector<uint32_t> DecodeCapabilities(const std::vector<uint8_t>& bytes);

// Writers.
Buffer& operator<<(Buffer& buffer, uint8_t value);
Buffer& operator<<(Buffer& buffer, uint32_t value);
Buffer& operator<<(Buffer& buffer, uint64_t value);
// Throws 0x4001F (kFileInvalidUsage) when the text holds a zero byte: a name is never cut short.
Buffer& operator<<(Buffer& buffer, const std::string& value);
Buffer& operator<<(Buffer& buffer, const ByteString& value);
Buffer& operator<<(Buffer& buffer, const CapabilitySet& value);
Buffer& operator<<(Buffer& buffer, const std::vector<uint32_t>& value);
Buffer& operator<<(Buffer& buffer, const std::vector<uint64_t>& value);

// Readers. Container readers fill a new value and replace the caller's only
// on success.
NetworkStream& operator>>(NetworkStream& stream, uint8_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint16_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint32_t& value);
NetworkStream& operator>>(NetworkStream& stream, uint64_t& value);
NetworkStream& operator>>(NetworkStream& stream, std::string& value);
NetworkStream& operator>>(NetworkStream& stream, ByteString& value);
NetworkStream& operator>>(NetworkStream& stream, CapabilitySet& value);
NetworkStream& operator>>(NetworkStream& stream, std::vector<uint32_t>& value);
// One 24-byte read; the last-change time is divided by 1000.
NetworkStream& operator>>(NetworkStream& stream, FileInfoData& value);
// Refuses a name given twice ("Duplicate keys found in map.") or holding a
// zero byte, shutting the connection down.
NetworkStream& operator>>(NetworkStream& stream, FileInfoMap& value);

// Reads a short reply header: the status becomes `error` (converted, empty
// for 0) and the echoed invoke id is read whatever the status.
void ReadShortReplyHeader(NetworkStream& stream, Common::Error& error, uint64_t& invoke_id);
// Reads a stream reply header: only the status.
void ReadStreamReplyHeader(NetworkStream& stream, Common::Error& error);
// The error for a status read from the gateway, converted; empty for 0.
Common::Error StatusToError(uint32_t status, const Common::ErrorPlace& place);

// Shuts the connection down and throws 0x2030002 (kErrProtocolViolation) with `message`: the rest
// of the reply cannot be trusted, so the connection must not be reused.
[[noreturn]] void ThrowProtocolViolation(NetworkStream& stream, const char* message,
                                         const Common::ErrorPlace& place);

}  // namespace QStorage
