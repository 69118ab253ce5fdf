// Byte encoding of the storage protocol as the gateway sees it: the method
// codes, the status codes the simulator answers with, a writer that builds
// replies and a reader that decodes request fields from a connection.
//
// This codec is the simulator's own. It is deliberately not shared with the
// storage client, so a mistake in the client's encoder or decoder shows up
// as a disagreement instead of passing unseen.
//
// All integers are little-endian and unaligned. Strings and byte strings are
// a uint32 count followed by the bytes. Every count read from the wire is
// checked against a cap before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace GatewaySim {

class Connection;

// Method codes (the first 8 bytes of every request).
enum class Method : uint64_t {
  kAppendFile = 0xB39BE649352837A0ull,
  kReplaceFile = 0x3F77F91A127042A4ull,
  kReadFile = 0xCD4348AA14506957ull,
  kSparseFile = 0x9829A4998973610Aull,
  kRenameFile = 0x06E3BC0C13FB4D1Aull,
  kSwapFiles = 0xA6332FF2AC61EFD6ull,
  kDeleteFile = 0xA164C38B156B6F33ull,
  kGetFileSize = 0x4B77D3A9F86546F7ull,
  kGetFileInfo = 0x03C0619BE3F3C540ull,
  kGetFileInfoList = 0x47FA157DF7D1CCB7ull,
  kLockFile = 0x75197F49275C44B9ull,
  kUnlockFile = 0xAE9DD83CB44E4ACAull,
  kGetQuota = 0xF498EAF781FDE6ECull,
  kGetAllocationInfo = 0xCB18EF28539E65B6ull,
  kExtendedOpenCreate = 0x56525704DD904E10ull,
  kHandshake = 0x848129F9E6D41225ull,
};

// Whether a method is known at all, and whether its requests are stream
// requests (8-byte header, 4-byte reply header) or short ones (16 and 12).
bool IsKnownMethod(uint64_t code);
bool IsStreamMethod(Method method);
// Methods that gateways predating the handshake do not know.
bool IsNonLegacyMethod(Method method);
// The method's name without "Request", as used in logs, statistics and the
// --fault option ("AppendFile", "Handshake", ...); "Unknown" otherwise.
const char* MethodName(uint64_t code);
// Inverse of MethodName; false for a name that is not a method.
bool MethodFromName(std::string_view name, Method* method);
inline constexpr size_t kMethodCount = 16;
// All methods in a fixed order, for statistics.
const Method* AllMethods();

// Status codes the simulator sends on its own account.
enum Status : uint32_t {
  kStatusOk = 0,
  kStatusStoreFailure = 0x98001F,
  kStatusFileNotFound = 0x980028,
  kStatusFileExists = 0x980050,
  kStatusInvalidParameter = 0x980057,
  kStatusBeyondEnd = 0x98005C,
  kStatusDiskFull = 0x98005D,
  kStatusUnknownRequest = 0x9800E0,
  kStatusLockConflict = 0x980410,
  kStatusLockInvalid = 0x980411,
};

// Caps on what a request may announce. A request beyond one is a protocol
// violation and ends the connection.
inline constexpr uint32_t kMaxStringBytes = 64 * 1024;
inline constexpr uint32_t kMaxListCount = 64 * 1024;
inline constexpr uint32_t kMaxCapabilityBytes = 1024;

// Bit 31 of a sample prefix marks the last sample; bits 0 to 30 its length.
inline constexpr uint32_t kLastSampleFlag = 0x80000000u;
inline constexpr uint32_t kSampleLengthMask = 0x7fffffffu;

// Builds a reply in one byte vector.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  // uint32 count, then the bytes.
  Writer& String(std::string_view s);
  // Capability numbers as a bit set: floor(max / 8) + 1 bytes, one zero byte
  // for an empty list.
  Writer& CapabilitySet(const std::vector<uint32_t>& caps);
  // The 24-byte file-info record.
  Writer& FileInfo(uint64_t time, uint64_t logical_size, uint64_t physical_size);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads request fields from a connection with exact reads. The first failure
// (end of stream, a count above its cap) is kept; later reads fail at once.
class Reader {
 public:
  explicit Reader(Connection& connection) : connection_(connection) {}

  bool U8(uint8_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool String(std::string* s, uint32_t cap = kMaxStringBytes);
  bool U64List(std::vector<uint64_t>* list, uint32_t cap = kMaxListCount);
  // Capability set: returns the numbers of the set bits in ascending order.
  bool CapabilitySet(std::vector<uint32_t>* caps);

  bool ok() const { return failure_.empty(); }
  // Why reading stopped: "end of stream" or the cap that was exceeded.
  const std::string& failure() const { return failure_; }

 private:
  bool Bytes(void* out, size_t n);
  bool Fail(std::string why);

  Connection& connection_;
  std::string failure_;
};

// Little-endian helpers for fixed-size fields in a byte buffer.
void PutU32(uint8_t* p, uint32_t v);
uint32_t GetU32(const uint8_t* p);
uint64_t GetU64(const uint8_t* p);

// Decodes a capability set from its bytes (least significant bit first).
std::vector<uint32_t> DecodeCapabilityBits(const uint8_t* bytes, size_t size);

}  // namespace GatewaySim
