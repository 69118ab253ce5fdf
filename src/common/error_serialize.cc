// Writing an error chain into its byte form and rebuilding it from there.
#include "common/error_serialize.h"

#include <string.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "common/error.h"
#include "common/error_record_builder.h"
#include "common/text_conversion.h"

namespace Common {

// ---- DynamicBuffer ---------------------------------------------------------

DynamicBuffer::DynamicBuffer(uint64_t capacity) {
  if (capacity > 0 && capacity <= SIZE_MAX) data_ = new (std::nothrow) unsigned char[capacity];
  if (data_ != nullptr) capacity_ = capacity;
}

DynamicBuffer::~DynamicBuffer() {
  delete[] data_;
}

bool DynamicBuffer::Write(const void* data, uint64_t length) {
  if (length > UINT64_MAX - length_) return false;
  if (length_ + length > capacity_) {
    uint64_t grown = capacity_ + capacity_ / 2;
    uint64_t capacity = length_ + length > grown ? length_ + length : grown;
    unsigned char* block =
        capacity <= SIZE_MAX ? new (std::nothrow) unsigned char[capacity] : nullptr;
    if (block == nullptr) {
      delete[] data_;
      data_ = nullptr;
      length_ = capacity_ = 0;
      return false;
    }
    if (length_ > 0) memcpy(block, data_, length_);
    delete[] data_;
    data_ = block;
    capacity_ = capacity;
  }
  if (length > 0) {
    if (data != nullptr) {
      memcpy(data_ + length_, data, length);
    } else {
      memset(data_ + length_, 0, length);
    }
  }
  length_ += length;
  return true;
}

void DynamicBuffer::WriteAt(uint64_t offset, const void* data, uint64_t length) {
  // Callers keep within what was written; anything beyond is not written.
  if (offset > length_ || length > length_ - offset || length == 0) return;
  if (data != nullptr) {
    memcpy(data_ + offset, data, length);
  } else {
    memset(data_ + offset, 0, length);
  }
}

unsigned char* DynamicBuffer::Release() {
  unsigned char* data = data_;
  data_ = nullptr;
  length_ = capacity_ = 0;
  return data;
}

// ---- Interned names --------------------------------------------------------

namespace {

struct InternedNames {
  std::recursive_mutex lock;
  std::set<std::string> names;
};

// Never destroyed: rebuilt records point into it and may be read by the
// destructors of other static objects at exit.
InternedNames& Interned() {
  static InternedNames* names = new InternedNames;
  return *names;
}

// Interned before the main entry runs, so the set exists before any thread.
[[maybe_unused]] const bool g_interned_ready = (Interned(), true);

}  // namespace

const char* InternName(const char* name) {
  if (name == nullptr) return nullptr;
  InternedNames& set = Interned();
  std::lock_guard<std::recursive_mutex> hold(set.lock);
  try {
    return set.names.emplace(name).first->c_str();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---- The byte form ---------------------------------------------------------

namespace {

constexpr unsigned char kFormatMark = 0x01;
constexpr unsigned char kEndOfRecord = 0x00;
constexpr size_t kCodeOffset = 0;      // u32 LE
constexpr size_t kPlaceOffset = 4;     // u64 LE
constexpr size_t kMessageOffset = 12;  // UTF-8 text and 0x00
constexpr size_t kMinimumForm = 1 + kMessageOffset + 1;
constexpr char kTypeNarrow = 'A';
constexpr char kTypeWide = 'W';
constexpr char kTypeNumber = 'N';
// Place fields travel as parameters: name, NUL and their type byte.
constexpr char kFileField[] = "$file\0A";
constexpr char kFuncField[] = "$func\0A";
constexpr char kLineField[] = "$line\0N";
constexpr size_t kPlaceFieldLength = 7;
// Room for a typical chain of a few records, so that writing seldom grows.
constexpr uint64_t kInitialCapacity = 512;

bool PutU32(Buffer& out, uint32_t v) {
  unsigned char b[4];
  StoreLe32(b, v);
  return out.Write(b, sizeof b);
}

bool PutU64(Buffer& out, uint64_t v) {
  unsigned char b[8];
  StoreLe64(b, v);
  return out.Write(b, sizeof b);
}

// A text and its terminating zero.
bool PutText(Buffer& out, const char* text, size_t length) {
  return out.Write(text, length) && out.Write(nullptr, 1);
}

bool PutText(Buffer& out, const std::string& text) {
  return PutText(out, text.data(), text.size());
}

bool PutByte(Buffer& out, unsigned char b) {
  return out.Write(&b, 1);
}

bool WriteParams(Buffer& out, const ErrorRecord& r) {
  const char* names = r.ParamNames();
  if (names == nullptr) return true;
  std::string name, utf8;
  const char* p = names;
  while (*p != 0) {
    const char* end = strchr(p, ',');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    name.assign(p, len);
    p += len;
    if (*p == ',') ++p;
    if (name.empty()) continue;
    if (!PutText(out, name)) return false;
    if (const char* narrow = r.NarrowParam(name.c_str())) {
      if (!PutByte(out, kTypeNarrow) || !PutText(out, narrow, strlen(narrow))) return false;
    } else if (const char16_t* wide = r.WideParam(name.c_str())) {
      WideToUtf8(utf8, wide);
      if (!PutByte(out, kTypeWide) || !PutText(out, utf8)) return false;
    } else {
      if (!PutByte(out, kTypeNumber) || !PutU64(out, r.NumberParam(name.c_str()))) return false;
    }
  }
  return true;
}

bool WritePlace(Buffer& out, const ErrorRecord& r) {
  if (r.file != nullptr &&
      !(out.Write(kFileField, kPlaceFieldLength) && PutText(out, r.file, strlen(r.file))))
    return false;
  if (r.function != nullptr &&
      !(out.Write(kFuncField, kPlaceFieldLength) && PutText(out, r.function, strlen(r.function))))
    return false;
  if (r.line != 0 && !(out.Write(kLineField, kPlaceFieldLength) && PutU64(out, r.line)))
    return false;
  return true;
}

bool WriteChain(Buffer& out, const ErrorRecord* head) {
  if (!PutByte(out, kFormatMark)) return false;
  std::string utf8;
  WString text;
  for (const ErrorRecord* r = head; r != nullptr; r = r->cause) {
    if (!PutU32(out, r->code) || !PutU64(out, r->place_id)) return false;
    r->ops->Text(text, r);
    WideToUtf8(utf8, text.c_str());
    if (!PutText(out, utf8)) return false;
    if (!WriteParams(out, *r) || !WritePlace(out, *r)) return false;
    if (!PutByte(out, kEndOfRecord)) return false;
  }
  return true;
}

// The position of the first zero byte in [from, limit), or limit.
size_t FindZero(const unsigned char* data, size_t from, size_t limit) {
  if (from >= limit) return limit;
  const void* z = memchr(data + from, 0, limit - from);
  return z != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(z) - data) : limit;
}

// One parameter as found by the first pass: positions inside the form.
struct RawParam {
  size_t name;  // NUL-terminated inside the form
  char type;
  size_t value;      // first byte of the value
  size_t value_end;  // the value's terminator ('A', 'W') or its end ('N')
};

// Reads the record at `pos` of `form`. On success the record is built
// (reference count 1) and `next` is the position after its end byte; null
// ends the reading, also when the record does not lie whole inside `form`.
ErrorRecord* ReadRecord(ByteSpan form, size_t pos, size_t& next) {
  const unsigned char* const data = form.data();
  const size_t limit = form.size();
  uint32_t code = 0;
  uint64_t place_id = 0;
  if (!GetLe32(form, pos + kCodeOffset, &code) || !GetLe64(form, pos + kPlaceOffset, &place_id))
    return nullptr;
  const size_t msg = pos + kMessageOffset;
  const size_t msg_end = FindZero(data, msg, limit);
  if (msg_end >= limit) return nullptr;
  WString message;
  if (!Utf8ToWide(message, reinterpret_cast<const char*>(data + msg), msg_end - msg))
    return nullptr;

  // First pass: find every parameter and check that it lies inside the form.
  std::vector<RawParam> raw;
  size_t p = msg_end + 1;
  for (;;) {
    if (p >= limit) return nullptr;
    if (data[p] == kEndOfRecord) break;
    const size_t name_end = FindZero(data, p, limit);
    if (name_end >= limit || limit - name_end < 2) return nullptr;  // NUL and type
    // The record keeps its names joined by ",": a name holding one could not
    // be told apart from two names and would take another's value.
    if (memchr(data + p, ',', name_end - p) != nullptr) return nullptr;
    RawParam param{p, static_cast<char>(data[name_end + 1]), name_end + 2, 0};
    if (param.type == kTypeNumber) {
      if (limit - param.value < 8) return nullptr;
      param.value_end = param.value + 8;
      p = param.value_end;
    } else if (param.type == kTypeNarrow || param.type == kTypeWide) {
      param.value_end = FindZero(data, param.value, limit);
      if (param.value_end >= limit) return nullptr;
      p = param.value_end + 1;
    } else {
      return nullptr;
    }
    raw.push_back(param);
  }
  next = p + 1;

  // Second pass: place fields go into the header, the rest into the record.
  ErrorPlace place{place_id, nullptr, nullptr, 0};
  std::vector<ErrorParam> params;
  std::vector<WString> wide_values;
  wide_values.reserve(raw.size());
  params.reserve(raw.size());
  for (const RawParam& r : raw) {
    const char* name = reinterpret_cast<const char*>(data + r.name);
    const char* field = name;  // the name, its NUL and the type byte
    const bool fits = r.value - r.name == kPlaceFieldLength;
    if (fits && memcmp(field, kFileField, kPlaceFieldLength) == 0) {
      place.file = InternName(reinterpret_cast<const char*>(data + r.value));
    } else if (fits && memcmp(field, kFuncField, kPlaceFieldLength) == 0) {
      place.function = InternName(reinterpret_cast<const char*>(data + r.value));
    } else if (fits && memcmp(field, kLineField, kPlaceFieldLength) == 0) {
      place.line = static_cast<uint32_t>(LoadLe64(data + r.value));  // checked in the first pass
    } else if (r.type == kTypeNumber) {
      params.push_back(ErrorParam::Number(name, LoadLe64(data + r.value)));
    } else if (r.type == kTypeNarrow) {
      params.push_back(ErrorParam::Narrow(
          name,
          std::string_view(reinterpret_cast<const char*>(data + r.value), r.value_end - r.value)));
    } else {
      WString& value = wide_values.emplace_back();
      if (!Utf8ToWide(value, reinterpret_cast<const char*>(data + r.value), r.value_end - r.value))
        return nullptr;
      params.push_back(ErrorParam::Wide(name, value));
    }
  }
  return BuildParamRecord(ParamRecordKind::kRebuilt, code, message.c_str(), message.size(), place,
                          params.data(), params.size());
}

}  // namespace

unsigned char* Error::Serialize(const Error& error, uint32_t& length) {
  length = 0;
  try {
    DynamicBuffer out(kInitialCapacity);
    if (!WriteChain(out, error.Empty() ? nullptr : error.Record())) return nullptr;
    // The length travels as 32 bits: a longer form is not cut short.
    if (out.Size() > UINT32_MAX) return nullptr;
    length = static_cast<uint32_t>(out.Size());
    return out.Release();
  } catch (const std::bad_alloc&) {
    length = 0;
    return nullptr;
  }
}

Error Error::Deserialize(const unsigned char* data, size_t length) {
  if (data == nullptr || length < kMinimumForm || data[0] != kFormatMark) return Error();
  const ByteSpan form = Bytes(data, length);
  Error head;
  ErrorRecord* tail = nullptr;
  size_t pos = 1;
  try {
    uint32_t code = 0;
    while (length - pos >= kMessageOffset && GetLe32(form, pos + kCodeOffset, &code) && code != 0) {
      size_t next = 0;
      ErrorRecord* r = ReadRecord(form, pos, next);
      if (r == nullptr) break;
      // The head is owned by the result, each later record by its predecessor.
      if (tail == nullptr) {
        head = Adopt(r);
      } else {
        tail->cause = r;
      }
      tail = r;
      pos = next;
    }
  } catch (const std::bad_alloc&) {
    // The records completed so far are the result.
  }
  return head;
}

}  // namespace Common
