// The error value used everywhere in ov_tool.
//
// A Common::Error is a pointer to a reference-counted chain of ErrorRecord
// links, outermost first. Empty means success. Functions either return an
// Error or throw one; file objects keep theirs in an error slot. Records are
// immutable once shared: changing the cause of a shared record clones it first.
// No constructor throws: when a record cannot be allocated the error takes the
// shared out-of-memory record (code 0xFFF2).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/wstring.h"

namespace Common {

using ErrorCode = uint32_t;

// Modules (high 16 bits of a code).
enum ErrorModule : uint32_t {
  kModuleGeneral = 0,
  kModuleNetwork = 3,
  kModuleFile = 4,
  kModuleFsProcessor = 7,
  kModuleLinux = 0x59,
  kModuleStorageServer = 0x98,
  kModuleTemplate = 0xE6,
  kModuleStorageProtocol = 0x203,
};

// Codes of module 0.
enum : ErrorCode {
  kErrToolFailure = 0x1,
  kErrThreadCreate = 0x7,
  kErrEventCondition = 0xC,
  kErrEventSet = 0xE,
  kErrEventReset = 0xF,
  kErrEventWait = 0x11,
  kErrMutexLock = 0x13,
  kErrSemaphoreCreate = 0x14,
  kErrSemaphoreSignal = 0x15,
  kErrSemaphoreWait = 0x16,
  kErrPosix = 0xFFF1,
  kErrOutOfMemory = 0xFFF2,
};

inline constexpr const char* kModuleName = "ov_tool_lxa64_79";

constexpr uint32_t ErrorModuleOf(ErrorCode code) {
  return code >> 16;
}
constexpr uint32_t ErrorNumberOf(ErrorCode code) {
  return code & 0xFFFF;
}

// The place of an error site. The identifier is a constant of the source file
// plus the line, so the same site always yields the same identifier.
struct ErrorPlace {
  uint64_t id = 0;
  const char* file = nullptr;
  const char* function = nullptr;
  uint32_t line = 0;
};

// FNV-1a of the (tree-relative) source path: the per-file place constant.
constexpr uint64_t PlaceFileConstant(const char* path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *path; ++path) h = (h ^ static_cast<unsigned char>(*path)) * 0x100000001b3ull;
  return h << 20;  // leave room for the line number
}

}  // namespace Common

// The place of the current line, naming the function that raises.
#define OV_PLACE(function_name)                                                                    \
  (::Common::ErrorPlace{::Common::PlaceFileConstant(__FILE__) + __LINE__, __FILE__, function_name, \
                        static_cast<uint32_t>(__LINE__)})

namespace Common {

struct ErrorRecord;

// How a record kind is read and copied; every kind supplies the whole table.
struct ErrorRecordOps {
  void (*Free)(ErrorRecord* record);
  ErrorRecord* (*Clone)(const ErrorRecord* record);
  void (*Text)(WString& out, const ErrorRecord* record);
  uint64_t (*NumberParam)(const ErrorRecord* record, const char* name);
  const char* (*NarrowParam)(const ErrorRecord* record, const char* name);
  const char16_t* (*WideParam)(const ErrorRecord* record, const char* name);
  const char* (*ParamNames)(const ErrorRecord* record);
};

// One link of a chain: a plain memory block whose tail is read through `ops`.
struct ErrorRecord {
  std::atomic<int64_t> refs;
  ErrorCode code;
  ErrorRecord* cause;
  const ErrorRecordOps* ops;
  uint64_t place_id;
  const char* file;
  const char* function;
  uint32_t line;
  uint32_t size;  // byte size of the block; the errno for OS error records

  // Drops one reference; frees the record and walks its cause chain in a loop.
  static void Release(ErrorRecord* record);
  // The shared out-of-memory record (code 0xFFF2) with one reference added
  // for the caller, for record kinds that cannot allocate their block:
  // Error::Adopt(ErrorRecord::OutOfMemoryRecord()).
  static ErrorRecord* OutOfMemoryRecord();

  WString Text() const;
  uint64_t NumberParam(const char* name) const { return ops->NumberParam(this, name); }
  const char* NarrowParam(const char* name) const { return ops->NarrowParam(this, name); }
  const char16_t* WideParam(const char* name) const { return ops->WideParam(this, name); }
  const char* ParamNames() const { return ops->ParamNames(this); }
  ErrorPlace Place() const { return {place_id, file, function, line}; }
};

// The default operations, for record kinds of other units that answer some
// parameter names themselves and pass the rest on.
uint64_t DefaultNumberParam(const ErrorRecord* record, const char* name);
const char* DefaultNarrowParam(const ErrorRecord* record, const char* name);
const char16_t* DefaultWideParam(const ErrorRecord* record, const char* name);
void FreeRecord(ErrorRecord* record);
ErrorRecord* CloneRecord(const ErrorRecord* record);

// A named, typed parameter of a parameter record (see Error::WithParams).
struct ErrorParam {
  enum Type : char { kNarrow = 'A', kWide = 'W', kNumber = 'N' };
  const char* name;
  Type type;
  std::string_view narrow;
  std::u16string_view wide;
  uint64_t number = 0;

  static ErrorParam Narrow(const char* n, std::string_view v) { return {n, kNarrow, v, {}, 0}; }
  static ErrorParam Wide(const char* n, std::u16string_view v) { return {n, kWide, {}, v, 0}; }
  static ErrorParam Number(const char* n, uint64_t v) { return {n, kNumber, {}, {}, v}; }
};

class Error {
 public:
  Error() noexcept = default;
  Error(ErrorCode code, const ErrorPlace& place) noexcept;
  Error(ErrorCode code, const char* message, const ErrorPlace& place) noexcept;
  Error(ErrorCode code, const char16_t* message, const ErrorPlace& place) noexcept;
  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : record_(other.record_) { other.record_ = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();

  // A record kind of this unit that carries a wide message and typed named
  // parameters ("path", "hostName", ...). Their names, followed by "$module",
  // make ParamNames. Used by every unit that needs parameters on its errors.
  static Error WithParams(ErrorCode code, const char16_t* message, const ErrorPlace& place,
                          std::initializer_list<ErrorParam> params) noexcept;

  // Makes `cause` the direct cause of this error, replacing any cause it had.
  Error& SetCause(const Error& cause) noexcept;
  // Makes an operating-system error record the direct cause.
  Error& AddPosixError(int error_number) noexcept;

  // The byte form of a chain (see error_serialize.cc).
  static unsigned char* Serialize(const Error& error, uint32_t& length);
  static Error Deserialize(const unsigned char* data, size_t length);

  bool Empty() const { return record_ == nullptr || record_->code == 0; }
  explicit operator bool() const { return !Empty(); }
  ErrorCode Code() const { return record_ ? record_->code : 0; }
  WString Text() const { return record_ ? record_->Text() : WString(); }
  const ErrorRecord* Record() const { return record_; }
  Error Cause() const;
  // True when `code` appears anywhere in the chain.
  bool HasCode(ErrorCode code) const;

  // Takes ownership of one reference to `record`.
  static Error Adopt(ErrorRecord* record) noexcept {
    Error e;
    e.record_ = record;
    return e;
  }

 private:
  virtual void Anchor() const;
  ErrorRecord* record_ = nullptr;
};

// The shared no-error object.
const Error& NoError();

// Every wide message literal passes through here before it is stored.
inline const char16_t* MessageText(const char16_t* text) {
  return text;
}

// Throws Error(code, place) with `result` as operating-system cause when it is non-zero.
void ThrowIfPosixError(int result, ErrorCode code, const ErrorPlace& place);
// Error(code, place) with the current errno as cause.
Error MakeErrnoError(const ErrorPlace& place, ErrorCode code);

// Byte-wise widening and narrowing (no decoding); array new, caller deletes[].
char16_t* WidenAscii(const char* text);
char* NarrowAscii(const char16_t* text);

}  // namespace Common
