// Storage protocol encoding, gateway side.
#include "wire.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tls_server.h"

namespace GatewaySim {

namespace {

struct MethodEntry {
  Method method;
  const char* name;
  bool stream;
  bool non_legacy;
};

constexpr MethodEntry kMethods[kMethodCount] = {
    {Method::kAppendFile, "AppendFile", true, false},
    {Method::kReplaceFile, "ReplaceFile", true, false},
    {Method::kReadFile, "ReadFile", true, false},
    {Method::kSparseFile, "SparseFile", false, false},
    {Method::kRenameFile, "RenameFile", false, false},
    {Method::kSwapFiles, "SwapFiles", false, false},
    {Method::kDeleteFile, "DeleteFile", false, false},
    {Method::kGetFileSize, "GetFileSize", false, false},
    {Method::kGetFileInfo, "GetFileInfo", false, false},
    {Method::kGetFileInfoList, "GetFileInfoList", false, false},
    {Method::kLockFile, "LockFile", false, false},
    {Method::kUnlockFile, "UnlockFile", false, false},
    {Method::kGetQuota, "GetQuota", false, true},
    {Method::kGetAllocationInfo, "GetAllocationInfo", false, true},
    {Method::kExtendedOpenCreate, "ExtendedOpenCreate", false, false},
    {Method::kHandshake, "Handshake", false, true},
};

const MethodEntry* Find(uint64_t code) {
  for (const MethodEntry& e : kMethods) {
    if (static_cast<uint64_t>(e.method) == code) return &e;
  }
  return nullptr;
}

}  // namespace

bool IsKnownMethod(uint64_t code) {
  return Find(code) != nullptr;
}

bool IsStreamMethod(Method method) {
  const MethodEntry* e = Find(static_cast<uint64_t>(method));
  return e && e->stream;
}

bool IsNonLegacyMethod(Method method) {
  const MethodEntry* e = Find(static_cast<uint64_t>(method));
  return e && e->non_legacy;
}

const char* MethodName(uint64_t code) {
  const MethodEntry* e = Find(code);
  return e ? e->name : "Unknown";
}

bool MethodFromName(std::string_view name, Method* method) {
  for (const MethodEntry& e : kMethods) {
    if (name == e.name) {
      *method = e.method;
      return true;
    }
  }
  return false;
}

const Method* AllMethods() {
  static const auto all = [] {
    std::array<Method, kMethodCount> a{};
    for (size_t i = 0; i < kMethodCount; ++i) a[i] = kMethods[i].method;
    return a;
  }();
  return all.data();
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::vector<uint32_t> DecodeCapabilityBits(const uint8_t* bytes, size_t size) {
  std::vector<uint32_t> caps;
  for (size_t i = 0; i < size; ++i) {
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if (bytes[i] & (1u << bit)) caps.push_back(static_cast<uint32_t>(i * 8 + bit));
    }
  }
  return caps;
}

Writer& Writer::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

Writer& Writer::U16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v));
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

Writer& Writer::CapabilitySet(const std::vector<uint32_t>& caps) {
  uint32_t max = 0;
  for (uint32_t c : caps) max = std::max(max, c);
  std::string bits(max / 8 + 1, '\0');
  for (uint32_t c : caps) bits[c / 8] = static_cast<char>(bits[c / 8] | (1u << (c % 8)));
  return String(bits);
}

Writer& Writer::FileInfo(uint64_t time, uint64_t logical_size, uint64_t physical_size) {
  return U64(time).U64(logical_size).U64(physical_size);
}

bool Reader::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool Reader::Bytes(void* out, size_t n) {
  if (!ok()) return false;
  if (n == 0) return true;
  if (!connection_.ReadExact(out, n)) return Fail("end of stream");
  return true;
}

bool Reader::U8(uint8_t* v) {
  return Bytes(v, 1);
}

bool Reader::U32(uint32_t* v) {
  uint8_t b[4];
  if (!Bytes(b, 4)) return false;
  *v = GetU32(b);
  return true;
}

bool Reader::U64(uint64_t* v) {
  uint8_t b[8];
  if (!Bytes(b, 8)) return false;
  *v = GetU64(b);
  return true;
}

bool Reader::String(std::string* s, uint32_t cap) {
  uint32_t n = 0;
  if (!U32(&n)) return false;
  if (n > cap) {
    return Fail("string length " + std::to_string(n) + " above the cap " + std::to_string(cap));
  }
  std::string value(n, '\0');
  if (!Bytes(value.data(), n)) return false;
  *s = std::move(value);
  return true;
}

bool Reader::U64List(std::vector<uint64_t>* list, uint32_t cap) {
  uint32_t n = 0;
  if (!U32(&n)) return false;
  if (n > cap) {
    return Fail("list count " + std::to_string(n) + " above the cap " + std::to_string(cap));
  }
  std::vector<uint64_t> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (!U64(&values[i])) return false;
  }
  *list = std::move(values);
  return true;
}

bool Reader::CapabilitySet(std::vector<uint32_t>* caps) {
  std::string bits;
  if (!String(&bits, kMaxCapabilityBytes)) return false;
  *caps = DecodeCapabilityBits(reinterpret_cast<const uint8_t*>(bits.data()), bits.size());
  return true;
}

}  // namespace GatewaySim
